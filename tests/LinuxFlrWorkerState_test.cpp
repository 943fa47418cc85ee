/*
 * Checks how the worker's progress record is carried in a command-args bag, directly and through
 * JSON. State::ToZepArgs writes the full set of keys even for a default record, while
 * State::FromZepArgs accepts a bag that has just the twelve older ones. The completion percentage
 * is the one value that changes form on the way: it travels as an integer count of thousandths, so
 * it loses precision and has an upper limit. The parameterized cases pin down that conversion.
 */
#include "linuxflr/LinuxFlrWorkerState.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/RuntimeExc.h"
#include "platform/ZepArgs.h"

using filerestore::linuxflr::CLinuxFlrWorkerState;
using State = CLinuxFlrWorkerState;

namespace {

// The nine counters that a bag from an older peer also holds. Counters outside this list, such as
// FilesUpToDate, may be absent when a bag is read, so adding one here would change what the
// older-peer test stands for.
const char* const kCounterKeys[] = {
    "WorkerState.BytesToRestore",       "WorkerState.BytesTransmitted",       "WorkerState.BytesRestored",
    "WorkerState.DirectoriesToRestore", "WorkerState.DirectoriesTransmitted", "WorkerState.DirectoriesRestored",
    "WorkerState.FilesToRestore",       "WorkerState.FilesTransmitted",       "WorkerState.FilesRestored"};

TEST(WorkerState, DefaultRecordWritesEmptyTextsAndZeros) {
    auto args = zep::CZEPCommandArgs::Create();
    State::ToZepArgs(State::Create(), args);
    // The nine counters in kCounterKeys, two texts and the percentage make twelve; the flags,
    // texts, counters and path list checked separately below bring it to 21.
    EXPECT_EQ(args->Keys().size(), 21u);
    EXPECT_EQ(args->GetInt64("WorkerState.FilesUpToDate"), 0);
    EXPECT_EQ(args->GetInt64("WorkerState.BytesUpToDate"), 0);
    EXPECT_EQ(args->GetInt64("WorkerState.BytesMatched"), 0);
    EXPECT_FALSE(args->GetBoolean("WorkerState.Idle"));
    EXPECT_FALSE(args->GetBoolean("WorkerState.GuestEnded"));
    EXPECT_EQ(args->GetWString("WorkerState.FirstException"), L"");
    EXPECT_EQ(args->GetInt64("WorkerState.BytesRetried"), 0);
    EXPECT_EQ(args->GetInt64("WorkerState.SpecialFilesSkipped"), 0);
    // An empty list is still written under its key, so there is an array to dereference here.
    EXPECT_TRUE(args->GetWStringArray("WorkerState.SkippedPaths[]")->empty());
    EXPECT_EQ(args->GetWString("WorkerState.ItemName"), L"");
    EXPECT_EQ(args->GetWString("WorkerState.Exception"), L"");
    EXPECT_EQ(args->GetInt32("WorkerState.CompletionPercents"), 0);
    for (const char* key : kCounterKeys) EXPECT_EQ(args->GetInt64(key), 0) << key;
}

TEST(WorkerState, RoundTripKeepsEveryField) {
    auto state = State::Create();
    state->ItemName(L"/etc/h\u00f6sts");
    state->Exception(L"(Guest) disk full");
    state->CompletionPercents(42.5);
    // The numbers set here all differ, so a getter that returns a neighbouring field's value fails
    // its check. The byte counts keep distinct low digits for the same reason.
    state->BytesToRestore(6'000'000'000L);  // above the 32-bit range
    state->BytesTransmitted(5'000'000'001L);
    state->BytesRestored(4'000'000'002L);
    state->DirectoriesToRestore(5);
    state->DirectoriesTransmitted(4);
    state->DirectoriesRestored(3);
    state->FilesToRestore(7);
    state->FilesTransmitted(6);
    // A negative count must pass through unchanged, neither clamped to zero nor wrapped.
    state->FilesRestored(-1);
    state->Idle(true);
    state->FilesUpToDate(9);
    state->BytesUpToDate(7'000'000'003L);
    state->BytesMatched(8'000'000'004L);

    auto args = zep::CZEPCommandArgs::Create();
    State::ToZepArgs(state, args);
    // Reads the bag by key name, because two keys swapped in both the writer and the reader would
    // cancel out in a round trip.
    EXPECT_EQ(args->GetInt64("WorkerState.DirectoriesToRestore"), 5);
    EXPECT_EQ(args->GetInt64("WorkerState.FilesToRestore"), 7);
    EXPECT_EQ(args->GetInt32("WorkerState.CompletionPercents"), 42500);

    for (const auto& bag : {args, zep::CZEPCommandArgs::FromJson(args->ToJson())}) {
        auto back = State::FromZepArgs(bag);
        EXPECT_EQ(back->ItemName(), state->ItemName());
        EXPECT_EQ(back->Exception(), state->Exception());
        EXPECT_DOUBLE_EQ(back->CompletionPercents(), 42.5);
        EXPECT_EQ(back->BytesToRestore(), 6'000'000'000L);
        EXPECT_EQ(back->BytesTransmitted(), 5'000'000'001L);
        EXPECT_EQ(back->BytesRestored(), 4'000'000'002L);
        EXPECT_EQ(back->DirectoriesToRestore(), 5);
        EXPECT_EQ(back->DirectoriesTransmitted(), 4);
        EXPECT_EQ(back->DirectoriesRestored(), 3);
        EXPECT_EQ(back->FilesToRestore(), 7);
        EXPECT_EQ(back->FilesTransmitted(), 6);
        EXPECT_EQ(back->FilesRestored(), -1);
        EXPECT_TRUE(back->Idle());
        EXPECT_EQ(back->FilesUpToDate(), 9);
        EXPECT_EQ(back->BytesUpToDate(), 7'000'000'003L);
        EXPECT_EQ(back->BytesMatched(), 8'000'000'004L);
    }
    EXPECT_TRUE(args->GetBoolean("WorkerState.Idle"));
}

// A bag written by an older peer has the twelve keys but no "WorkerState.Idle": it still
// reads, as not idle, and every other field comes through.
TEST(WorkerState, BagWithoutIdleReadsAsNotIdle) {
    for (bool idle : {false, true}) {
        auto state = State::Create();
        state->Idle(idle);
        state->FilesToRestore(9);
        state->Exception(L"(Guest) x");
        auto args = zep::CZEPCommandArgs::Create();
        State::ToZepArgs(state, args);
        // A written flag must come back with its own value in both passes; otherwise the false
        // expected from the older bag below could come from a reader that ignores the key.
        EXPECT_EQ(State::FromZepArgs(args)->Idle(), idle);

        auto older = zep::CZEPCommandArgs::Create();
        older->SetWString("WorkerState.ItemName", L"");
        older->SetWString("WorkerState.Exception", L"(Guest) x");
        older->SetInt32("WorkerState.CompletionPercents", 12500);
        // Together with the three keys above this completes the older set of twelve.
        for (const char* key : kCounterKeys) older->SetInt64(key, 9);
        auto back = State::FromZepArgs(older);
        EXPECT_FALSE(back->Idle());
        EXPECT_EQ(back->FilesToRestore(), 9);
        EXPECT_EQ(back->Exception(), L"(Guest) x");
        EXPECT_DOUBLE_EQ(back->CompletionPercents(), 12.5);
    }
}

// One conversion: the value set on the record, the integer expected in the bag, and that integer
// divided by 1000 as read back.
struct PercentCase {
    double written;
    int fixed;
    double readBack;
};

class WorkerStatePercent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(WorkerStatePercent, TravelsInThousandthsTruncated) {
    const auto& c = GetParam();
    auto state = State::Create();
    state->CompletionPercents(c.written);
    auto args = zep::CZEPCommandArgs::Create();
    State::ToZepArgs(state, args);
    EXPECT_EQ(args->GetInt32("WorkerState.CompletionPercents"), c.fixed);
    const double back = State::FromZepArgs(args)->CompletionPercents();
    EXPECT_DOUBLE_EQ(back, c.readBack);
    // For input of zero or more, truncation may not overstate progress: 99.9999 is stored as 99999
    // and reads as 99.999, not 100. Negative input is excluded because cutting toward zero raises
    // it: -1.2345 becomes -1234 and reads as -1.234.
    if (c.written >= 0 && c.fixed != std::numeric_limits<int>::max()) {
        EXPECT_LE(back, c.written);
    }
}

// Besides plain values, the cases cover a fraction too small to store (0.0009 gives 0) and a value
// over 100, which is kept as it is: 250.0 gives 250000.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerStatePercent,
                         ::testing::Values(PercentCase{42.5, 42500, 42.5}, PercentCase{33.33339, 33333, 33.333},
                                           PercentCase{100.0, 100000, 100.0}, PercentCase{99.9999, 99999, 99.999},
                                           PercentCase{0.0009, 0, 0.0}, PercentCase{250.0, 250000, 250.0},
                                           PercentCase{-1.2345, -1234, -1.234},
                                           // Far beyond the 32-bit range: saturates.
                                           PercentCase{1e12, std::numeric_limits<int>::max(),
                                                       std::numeric_limits<int>::max() / 1000.0}));

TEST(WorkerState, MissingKeyFailsAsTheBagDoes) {
    auto args = zep::CZEPCommandArgs::Create();
    State::ToZepArgs(State::Create(), args);
    auto partial = zep::CZEPCommandArgs::Create();
    // Takes the key names from a bag the writer filled, so the list follows the writer when keys
    // are added. Idle is left out along with FilesRestored, but its absence alone does not fail a
    // read, as the older bag shows.
    for (const auto& key : args->Keys())
        if (key != "WorkerState.FilesRestored" && key != "WorkerState.Idle") partial->SetInt64(key, 0);
    // These three keys hold two texts and a 32-bit integer, so the 64-bit zeros put in by the loop
    // are replaced with values of the proper type.
    partial->SetWString("WorkerState.ItemName", L"");
    partial->SetWString("WorkerState.Exception", L"");
    partial->SetInt32("WorkerState.CompletionPercents", 0);
    EXPECT_THROW(State::FromZepArgs(partial), exc::CRuntimeExc);
    // A null bag is reported with the same exception type as an incomplete one.
    EXPECT_THROW(State::FromZepArgs(nullptr), exc::CRuntimeExc);
}

}  // namespace
