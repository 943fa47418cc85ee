/*
 * Turns successive byte totals into a smoothed rate: Add folds each step into two decaying sums,
 * which the queries divide.
 */
#include "CliRate.h"

#include <cmath>

namespace filerestore::linuxflr::cli {

CSmoothedRate::CSmoothedRate(double timeConstantSeconds)
    : _timeConstant(timeConstantSeconds > 0 ? timeConstantSeconds : 1.0) {}

void CSmoothedRate::Add(double seconds, long bytes) {
    if (!_started) {
        _started = true;
        _lastSeconds = seconds;
        _lastBytes = bytes;
        return;
    }
    const double dt = seconds - _lastSeconds;
    // Keeps the old baseline, so these bytes count in the next step.
    if (!(dt > 0)) return;
    const double rate = double(bytes - _lastBytes) / dt;
    const double a = 1.0 - std::exp(-dt / _timeConstant);
    _average = _average * (1.0 - a) + rate * a;
    _weight = _weight * (1.0 - a) + a;
    _lastSeconds = seconds;
    _lastBytes = bytes;
}

double CSmoothedRate::BytesPerSecond() const {
    if (!(_weight > 0)) return 0;
    // One 1 s step of 100 bytes at constant 5: 18.1 / 0.181 = 100.
    const double rate = _average / _weight;
    return rate > 0 ? rate : 0;
}

double CSmoothedRate::SecondsLeft(long bytesLeft) const {
    const double rate = BytesPerSecond();
    // Zero even while the rate is unknown.
    if (bytesLeft <= 0) return 0;
    return rate > 0 ? double(bytesLeft) / rate : -1;
}

}  // namespace filerestore::linuxflr::cli
