#pragma once
// Protocol codes and limits shared by both ends of a connection.

namespace filerestore::linuxflr {

namespace ECommand {
const int Exit = 0;
const int RestoreFolder = 1;
const int RestoreFolderAcl = 2;
const int RestoreFile = 3;
const int RestoreSymlink = 4;
const int DataBlock = 5;
const int DataBlockRetry = 6;
const int TaskSettings = 7;
// Protocol extension (docs/protocol-extension.md): only after the guest has answered
// the offer, and for 65 to 67 only once ExtensionSelect has chosen their feature.
const int ExtensionSelect = 64;
const int RestoreHardLink = 65;
const int RestoreSymlinkMeta = 66;
const int AbandonFile = 67;
const int DataHole = 68;
const int RestoreSpecial = 69;
const int ProbeFile = 70;
const int DataSame = 71;
}  // namespace ECommand

namespace EEvent {
const int Exit = 0;
const int Stat = 1;
const int BlockRetry = 2;
const int Exception = 3;
// Protocol extension: ExtensionAnswer only in answer to an offer, the others only for
// features that ExtensionSelect has chosen.
const int ExtensionAnswer = 64;
const int ItemRestored = 65;
const int ItemAbandoned = 66;
const int ItemFailed = 67;
const int FileFailed = 68;
const int ProbeAnswer = 69;
const int BlockDigests = 70;
const int ItemUpToDate = 71;
}  // namespace EEvent

// The first byte the appliance side writes on a connection.
const unsigned char kOpeningByte = 16;
// Files travel in blocks of at most this many bytes.
const int kDataBlockSize = 1048576;
// Longest strings accepted from the wire.
const int kMaxWStringChars = 65536;
const int kMaxAStringBytes = 16 * 1024 * 1024;

}  // namespace filerestore::linuxflr
