/*
 * Writes a progress snapshot into an argument bag and reads it back. The writer sets all keys; the
 * reader starts from a default snapshot, insists on the basic keys and takes the later ones only
 * when present. The percentage travels as an integer in thousandths, so three decimals survive the
 * trip. No lock is taken, so the snapshot must not be changed by another thread meanwhile.
 */
#include "linuxflr/LinuxFlrWorkerState.h"

#include <cmath>
#include <limits>

#include "platform/RuntimeExc.h"
#include "platform/ZepArgs.h"

namespace filerestore::linuxflr {

namespace {

// The keys down to FilesRestored are read unconditionally, those from Idle on only after a
// presence test. A further key belongs to the second group, otherwise bags written without it can
// no longer be read.
const char kItemName[] = "WorkerState.ItemName";
const char kException[] = "WorkerState.Exception";
const char kCompletionPercents[] = "WorkerState.CompletionPercents";
const char kBytesToRestore[] = "WorkerState.BytesToRestore";
const char kBytesTransmitted[] = "WorkerState.BytesTransmitted";
const char kBytesRestored[] = "WorkerState.BytesRestored";
const char kDirectoriesToRestore[] = "WorkerState.DirectoriesToRestore";
const char kDirectoriesTransmitted[] = "WorkerState.DirectoriesTransmitted";
const char kDirectoriesRestored[] = "WorkerState.DirectoriesRestored";
const char kFilesToRestore[] = "WorkerState.FilesToRestore";
const char kFilesTransmitted[] = "WorkerState.FilesTransmitted";
const char kFilesRestored[] = "WorkerState.FilesRestored";
const char kIdle[] = "WorkerState.Idle";
const char kFirstException[] = "WorkerState.FirstException";
const char kBytesRetried[] = "WorkerState.BytesRetried";
const char kGuestEnded[] = "WorkerState.GuestEnded";
const char kSpecialFilesSkipped[] = "WorkerState.SpecialFilesSkipped";
const char kSkippedPaths[] = "WorkerState.SkippedPaths[]";
const char kFilesUpToDate[] = "WorkerState.FilesUpToDate";
const char kBytesUpToDate[] = "WorkerState.BytesUpToDate";
const char kBytesMatched[] = "WorkerState.BytesMatched";

// The writer multiplies by this and the reader divides by it, so both ends must agree on the
// value: 12.5 percent travels as 12500 and comes back as 12.5.
const double kPercentScale = 1000.0;

// Thousandths of a percent, truncated toward zero. The percentage is not clamped, so a
// guest reporting far more than was announced could push it past the 32-bit range:
// such values saturate instead of overflowing the conversion.
int PercentToFixed(double percents) {
    // For example 33.33339 becomes 33333.39 here and leaves as 33333.
    const double fixed = percents * kPercentScale;
    // NaN compares false with both bounds below and would reach the cast, where converting it to
    // int is undefined.
    if (std::isnan(fixed)) return 0;
    // Tested before the cast, because converting an out-of-range double to int is undefined.
    // Percentages from about 2147483.647 up end here.
    if (fixed >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (fixed <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(fixed);
}

}  // namespace

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrWorkerState::Create() { return std::make_shared<CLinuxFlrWorkerState>(); }

void CLinuxFlrWorkerState::ToZepArgs(std::shared_ptr<CLinuxFlrWorkerState> state,
                                     std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!state) throw exc::CRuntimeExc("Incorrect parameter <state: {null}>");
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    args->SetWString(kItemName, state->_itemName);
    args->SetWString(kException, state->_exception);
    args->SetInt32(kCompletionPercents, PercentToFixed(state->_completionPercents));
    args->SetInt64(kBytesToRestore, state->_bytesToRestore);
    args->SetInt64(kBytesTransmitted, state->_bytesTransmitted);
    args->SetInt64(kBytesRestored, state->_bytesRestored);
    args->SetInt64(kDirectoriesToRestore, state->_directoriesToRestore);
    args->SetInt64(kDirectoriesTransmitted, state->_directoriesTransmitted);
    args->SetInt64(kDirectoriesRestored, state->_directoriesRestored);
    args->SetInt64(kFilesToRestore, state->_filesToRestore);
    args->SetInt64(kFilesTransmitted, state->_filesTransmitted);
    args->SetInt64(kFilesRestored, state->_filesRestored);
    args->SetBoolean(kIdle, state->_idle);
    args->SetWString(kFirstException, state->_firstException);
    args->SetInt64(kBytesRetried, state->_bytesRetried);
    args->SetBoolean(kGuestEnded, state->_guestEnded);
    args->SetInt64(kSpecialFilesSkipped, state->_specialFilesSkipped);
    // The bag gets its own copy of the list, so later changes to the snapshot don't reach it. The
    // key is written for an empty list too.
    args->SetWStringArray(kSkippedPaths, std::make_shared<std::vector<std::wstring>>(state->_skippedPaths));
    args->SetInt64(kFilesUpToDate, state->_filesUpToDate);
    args->SetInt64(kBytesUpToDate, state->_bytesUpToDate);
    args->SetInt64(kBytesMatched, state->_bytesMatched);
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrWorkerState::FromZepArgs(std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    // Starting from the defaults is what gives the optional fields their values when their keys
    // are absent.
    auto state = Create();
    state->_itemName = args->GetWString(kItemName);
    state->_exception = args->GetWString(kException);
    // The scale is a double, so this is no integer division: 33333 gives 33.333. Digits cut off by
    // the writer stay lost.
    state->_completionPercents = args->GetInt32(kCompletionPercents) / kPercentScale;
    state->_bytesToRestore = args->GetInt64(kBytesToRestore);
    state->_bytesTransmitted = args->GetInt64(kBytesTransmitted);
    state->_bytesRestored = args->GetInt64(kBytesRestored);
    state->_directoriesToRestore = args->GetInt64(kDirectoriesToRestore);
    state->_directoriesTransmitted = args->GetInt64(kDirectoriesTransmitted);
    state->_directoriesRestored = args->GetInt64(kDirectoriesRestored);
    state->_filesToRestore = args->GetInt64(kFilesToRestore);
    state->_filesTransmitted = args->GetInt64(kFilesTransmitted);
    state->_filesRestored = args->GetInt64(kFilesRestored);
    // From here on each key is tested first, as a bag may lack it; reading it untested would make
    // the whole snapshot fail.
    if (args->IsExists(kIdle)) state->_idle = args->GetBoolean(kIdle);
    if (args->IsExists(kFirstException)) state->_firstException = args->GetWString(kFirstException);
    if (args->IsExists(kBytesRetried)) state->_bytesRetried = args->GetInt64(kBytesRetried);
    if (args->IsExists(kGuestEnded)) state->_guestEnded = args->GetBoolean(kGuestEnded);
    if (args->IsExists(kSpecialFilesSkipped)) state->_specialFilesSkipped = args->GetInt64(kSpecialFilesSkipped);
    if (args->IsExists(kSkippedPaths)) {
        // A null array leaves the list empty instead of being dereferenced.
        if (const auto paths = args->GetWStringArray(kSkippedPaths)) state->_skippedPaths = *paths;
    }
    if (args->IsExists(kFilesUpToDate)) state->_filesUpToDate = args->GetInt64(kFilesUpToDate);
    if (args->IsExists(kBytesUpToDate)) state->_bytesUpToDate = args->GetInt64(kBytesUpToDate);
    if (args->IsExists(kBytesMatched)) state->_bytesMatched = args->GetInt64(kBytesMatched);
    return state;
}

}  // namespace filerestore::linuxflr
