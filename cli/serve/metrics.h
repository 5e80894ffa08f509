// What GET /metrics shows, in the Prometheus text format: the requests
// answered by route, method and status, a histogram of their durations by
// route, the failed authentications, and the store's records, shards,
// generation and reloads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace velquist {
namespace serve {

// Upper bounds of the duration buckets, in seconds; +Inf follows.
constexpr double DURATION_BOUNDS[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr int DURATION_BUCKETS = int(sizeof DURATION_BOUNDS / sizeof DURATION_BOUNDS[0]);

struct DurationHistogram {
    int64_t at_most[DURATION_BUCKETS];   // cumulative, as the format has them
    int64_t count;
    double sum;
};

struct Metrics {
    std::mutex lock;
    std::map<std::tuple<std::string, std::string, int>, int64_t> requests;   // route, method, status
    std::map<std::string, DurationHistogram> durations;                      // by route
    int64_t failed_authentications = 0;
};

// route and method come from fixed lists, never from the request's text.
void Count_Request(Metrics& metrics, const std::string& route, const std::string& method, int status,
                   double seconds, bool failed_authentication);

struct StoreGauges {
    int64_t records, shards, generation, reloads, malformed;
};
std::string Metrics_Text(Metrics& metrics, const StoreGauges& gauges);

}  // namespace serve
}  // namespace velquist
