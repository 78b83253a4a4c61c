// The time a matrix has left, reckoned from what its cells cost: the quick
// ones (the gate refuses, a box) land first and the dear ones (those that
// decode and copy the installer) later, and each worker's first dear cell
// costs more than the rest, so a count of cells says little early on.
#include <algorithm>

#include "Internal.h"

namespace stubsim {

namespace {
// A cell this many times the cheapest one timed is a dear one, where its
// result does not say whether it decoded.
constexpr double kDearOverCheapest = 4;
}  // namespace

TimeLeftEstimate::TimeLeftEstimate(std::vector<std::size_t> order, double prior, unsigned workers,
                                   std::function<double()> now)
    : order_(std::move(order)), prior_(prior), workers_(std::max(workers, 1u)), now_(std::move(now)),
      recent_(workers_, now_()) {}

void TimeLeftEstimate::Land(const CellResult& r) {
    ++landed_;
    recent_.push_back(now_());
    recent_.pop_front();
    if (r.seconds <= 0) return;
    if (cheapest_ < 0 || r.seconds < cheapest_) cheapest_ = r.seconds;
    bool dear = r.decodeKnown ? r.decoded : r.seconds > kDearOverCheapest * cheapest_;
    Mean& mean = !dear ? cheap_ : r.firstDecode ? first_ : later_;
    mean.sum += r.seconds;
    ++mean.count;
}

void TimeLeftEstimate::WorkerEnded() {
    // One that ends as it should has found every cell taken, so fewer left
    // than workers; with more left, it ended holding one.
    std::size_t remaining = order_.size() > landed_ ? order_.size() - landed_ : 0;
    if (remaining >= workers_ + lost_) ++lost_;
    if (workers_ > 1) --workers_;
}

double TimeLeftEstimate::Left() const {
    const double now = now_();
    const std::size_t remaining = order_.size() > landed_ ? order_.size() - landed_ : 0;
    if (remaining == 0) return 0;
    // The workers take the cells in their order, one each at a time: the
    // quick ones land at once, so those in flight are dear ones. The order
    // mixes the matrix's rows, so the cells taken so far tell the share of
    // dear cells in those not taken yet. A lost cell runs at the end.
    const std::size_t lost = std::min(remaining, lost_);
    const std::size_t inFlight = std::min<std::size_t>(workers_, remaining - lost);
    const std::size_t untaken = remaining - lost - inFlight;
    const std::size_t dearLanded = first_.count + later_.count;
    // (None landed and none in flight: every worker died; all is lost.)
    const double dearShare =
        landed_ + inFlight ? double(dearLanded + inFlight) / double(landed_ + inFlight) : 1;
    const double cheap = cheap_.Of(0);
    const bool firstRound = dearLanded == 0;
    if (firstRound && prior_ <= 0) return -1;
    const double firstCost = first_.count ? first_.Of(0) : prior_;
    // A later dear cell costs what the later ones did; until one lands,
    // about what the decode before the workers cost (a replay does no more
    // than a decode), or else what the workers' first ones cost.
    const double dear = later_.count ? later_.Of(0) : prior_ > 0 ? prior_ : firstCost;
    // A worker takes its next cell as its last one lands, so the cells in
    // flight began at the latest landings (the first ones at the start),
    // the oldest of them the workers' first dear cells while some are due:
    // each has left what such a cell costs less the time it has run.
    std::size_t firsts = firstRound ? inFlight
                         : first_.count && workers_ > first_.count ? workers_ - first_.count
                                                                   : 0;
    double inFlightWork = 0, tail = 0;
    for (std::size_t i = 0; i < inFlight; ++i) {
        double began = recent_[recent_.size() - inFlight + i];
        double cost = i < firsts ? firstCost : dear;
        double rest = std::max(cost - (now - began), 0.0);
        inFlightWork += rest;
        tail = std::max(tail, rest);
    }
    double work = inFlightWork + double(untaken) * (dearShare * dear + (1 - dearShare) * cheap);
    double left = std::max(work / double(workers_), tail) + double(lost) * dear;
    // With every worker gone, the lost cells run one after another, the
    // first of them since the last landing.
    if (inFlight == 0) left -= std::min(now - recent_.back(), dear);
    return left;
}

}  // namespace stubsim
