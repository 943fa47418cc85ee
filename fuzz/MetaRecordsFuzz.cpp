// The metadata readers: the file-information record and the ACL record, as the guest
// reads them after a RestoreFile or RestoreFolderAcl command. What they accept must
// write back to a record that reads the same.
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"

using filerestore::linuxflr::CLinuxFlrItemMeta;
using filerestore::linuxflr::CLinuxFlrStream;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::buffer_stream_t in(data, size);
    CLinuxFlrStream stream(in);
    std::shared_ptr<CLinuxFlrItemMeta> meta;
    try {
        meta = CLinuxFlrItemMeta::Read(stream);
    } catch (const std::exception&) {
        return 0;
    }
    if (meta->Acl().accessAcl.size() > util::CPosixAclValue::kMaxEntries ||
        meta->Acl().defaultAcl.size() > util::CPosixAclValue::kMaxEntries)
        fuzz::Violated("an ACL above the entry limit was accepted");
    fuzz::buffer_stream_t out;
    CLinuxFlrStream outStream(out);
    meta->Write(outStream);
    const std::string& written = out.Written();
    if (written.size() != size - in.Left()) fuzz::Violated("the record written back differs in length");
    fuzz::buffer_stream_t again(reinterpret_cast<const std::uint8_t*>(written.data()), written.size());
    CLinuxFlrStream againStream(again);
    auto reread = CLinuxFlrItemMeta::Read(againStream);
    if (!(reread->FileInfo() == meta->FileInfo()) || !(reread->Acl() == meta->Acl()) || again.Left() != 0)
        fuzz::Violated("the record written back reads differently");
    return 0;
}
