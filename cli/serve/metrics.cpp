/*
 * Tallies answered requests and writes the tallies out as Prometheus text. One function adds a
 * request to the counts and to its route's duration histogram; the other renders them together
 * with the store figures its caller passes in. Both hold the same mutex while they touch the
 * tallies, so a rendering shows no request half counted.
 */
#include "cli/serve/metrics.h"

#include <cstdio>

namespace velquist {
namespace serve {

void Count_Request(Metrics& m, const std::string& route, const std::string& method, int status, double seconds,
                   bool failed_authentication) {
    std::lock_guard<std::mutex> held(m.lock);
    ++m.requests[std::make_tuple(route, method, status)];
    // emplace adds an all-zero histogram on a route's first request and leaves an existing one as
    // it is; either way it yields the one stored.
    DurationHistogram& h = m.durations.emplace(route, DurationHistogram{}).first->second;
    // A bucket gains one when its bound is not below the duration, which makes the counts
    // cumulative: 0.03 s adds to the eight from 0.05 to 10 and to none of the five below. A
    // request over 10 s is in no bucket, only in count and sum.
    for (int b = 0; b < DURATION_BUCKETS; ++b) h.at_most[b] += seconds <= DURATION_BOUNDS[b];
    ++h.count;
    h.sum += seconds;
    m.failed_authentications += failed_authentication;
}

std::string Metrics_Text(Metrics& m, const StoreGauges& g) {
    std::string out;
    char line[256];
    const auto add = [&](const char* format, auto... values) {
        std::snprintf(line, sizeof line, format, values...);
        out += line;
    };
    std::lock_guard<std::mutex> held(m.lock);
    out += "# HELP velquist_http_requests_total Requests answered, by route, method and status.\n"
           "# TYPE velquist_http_requests_total counter\n";
    for (const auto& r : m.requests)
        add("velquist_http_requests_total{route=\"%s\",method=\"%s\",status=\"%d\"} %lld\n",
            std::get<0>(r.first).c_str(), std::get<1>(r.first).c_str(), std::get<2>(r.first), (long long)r.second);
    out += "# HELP velquist_http_request_duration_seconds Time from reading a request to answering it, by route.\n"
           "# TYPE velquist_http_request_duration_seconds histogram\n";
    for (const auto& d : m.durations) {
        const char* route = d.first.c_str();
        for (int b = 0; b < DURATION_BUCKETS; ++b)
            add("velquist_http_request_duration_seconds_bucket{route=\"%s\",le=\"%g\"} %lld\n", route,
                DURATION_BOUNDS[b], (long long)d.second.at_most[b]);
        // The +Inf bucket takes in every request of the route, so it is count itself and needs no
        // slot in at_most.
        add("velquist_http_request_duration_seconds_bucket{route=\"%s\",le=\"+Inf\"} %lld\n", route,
            (long long)d.second.count);
        add("velquist_http_request_duration_seconds_sum{route=\"%s\"} %.6f\n", route, d.second.sum);
        add("velquist_http_request_duration_seconds_count{route=\"%s\"} %lld\n", route, (long long)d.second.count);
    }
    const auto gauge = [&](const char* name, const char* type, const char* help, int64_t value) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
        add("%s %lld\n", name, (long long)value);
    };
    gauge("velquist_failed_authentications_total", "counter", "Requests refused for a missing or wrong token.",
          m.failed_authentications);
    gauge("velquist_records", "gauge", "Records of the store held in memory.", g.records);
    gauge("velquist_malformed_records", "gauge", "Held records that do not decode (they score 0).", g.malformed);
    gauge("velquist_shards", "gauge", "Shards of the store, each searched prepared.", g.shards);
    gauge("velquist_store_generation", "gauge", "The store's generation the records in memory are of.",
          g.generation);
    gauge("velquist_reloads_total", "counter", "Reloads of the records after another process changed the store.",
          g.reloads);
    return out;
}

}  // namespace serve
}  // namespace velquist
