#pragma once
// Throughput smoothed over the last seconds, for the progress bar and the JSON snapshots.
namespace filerestore::linuxflr::cli {

// An exponential average of the rate between successive samples: a sample `dt` seconds
// after the one before weighs 1 - exp(-dt / timeConstant), so that the last few time
// constants count and a burst or a pause moves the figure only gradually. The average
// is corrected for its start at zero, so the first samples give the rate seen so far.
class CSmoothedRate {
public:
    explicit CSmoothedRate(double timeConstantSeconds = 5.0);

    // `seconds` since the start (growing), `bytes` restored so far.
    void Add(double seconds, long bytes);
    // Bytes per second; 0 before two samples.
    double BytesPerSecond() const;
    // Seconds until `bytesLeft` are restored at that rate; negative when unknown.
    double SecondsLeft(long bytesLeft) const;

private:
    double _timeConstant;
    bool _started = false;
    double _lastSeconds = 0;
    long _lastBytes = 0;
    double _average = 0;  // weighted sum of rates
    double _weight = 0;   // sum of the weights, for the correction
};

}  // namespace filerestore::linuxflr::cli
