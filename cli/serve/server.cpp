#include "cli/serve/server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "cli/match_picture.h"
#include "cli/serve/access.h"
#include "cli/serve/connection_loop.h"
#include "cli/serve/audit_log.h"
#include "cli/serve/json_forms.h"
#include "cli/serve/metrics.h"
#include "cli/serve/page.h"
#include "cli/serve/request_target.h"
#include "gallery/served_store.h"
#include "velquist_enrol.h"

namespace velquist {
namespace serve {
namespace {

using httplib::Request;
using httplib::Response;
using json = Json;   // the one writer's documents (cli/json.h)

// Requests answered at once; more wait, read whole, for a thread.
constexpr int HTTP_THREADS = 64;
// An idle connection is closed after this. The wait before a new
// connection's first request counts too, so it is long enough for a client on
// a loaded machine that connects, then sends.
constexpr int KEEP_ALIVE_SECONDS = 5;
// Refusals of the connection loop logged at most this often, with the count
// of those not logged.
constexpr int REFUSAL_LOG_SECONDS = 10;

// NONE stands for a path that matches no route. RECORD's id is not part of the value: Find_Route
// hands it back separately.
enum class Route { PAGE, HEALTH, METRICS, INFO, SEARCH, RECORDS, RECORD, EXPLAIN, NONE };

struct RouteInfo {
    Route route;
    const char* label;     // the route in metrics and logs
    const char* methods;   // those it answers, as Allow lists them
};
// For the fixed routes the label is also the path that Find_Route compares with. NONE has to stay
// last, as Info_Of falls back on the last entry, and methods have to be parted by ", ", which
// Allows depends on.
const RouteInfo ROUTES[] = {
    {Route::PAGE, "/", "GET"},
    {Route::HEALTH, "/healthz", "GET"},
    {Route::METRICS, "/metrics", "GET"},
    {Route::INFO, "/v1/info", "GET"},
    {Route::SEARCH, "/v1/search", "POST"},
    {Route::RECORDS, "/v1/records", "GET, POST"},
    {Route::RECORD, "/v1/records/{id}", "GET, DELETE"},
    {Route::EXPLAIN, "/v1/explain", "POST"},
    {Route::NONE, "other", ""},
};

const RouteInfo& Info_Of(Route r) {
    for (const RouteInfo& i : ROUTES)
        if (i.route == r) return i;
    return ROUTES[sizeof ROUTES / sizeof ROUTES[0] - 1];
}

// The route of a decoded path; *id for /v1/records/{id} (digits only).
Route Find_Route(const std::string& path, int64_t* id) {
    static const std::string RECORD_PREFIX = "/v1/records/";
    // "/v1/records" without the final slash is shorter than the prefix, so it does not match here
    // and is found in the table below.
    if (path.compare(0, RECORD_PREFIX.size(), RECORD_PREFIX) == 0) {
        const std::string digits = path.substr(RECORD_PREFIX.size());
        // Eighteen digits at most stay below 10^18, which int64_t holds, so stoll cannot overflow.
        // A longer or non-numeric id makes the path an unknown route, answered 404, rather than a
        // bad parameter.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            return Route::NONE;
        *id = std::stoll(digits);
        return Route::RECORD;
    }
    // The labels of RECORD and NONE are names for the metrics and the log, not paths to compare
    // with.
    for (const RouteInfo& i : ROUTES)
        if (i.route != Route::RECORD && i.route != Route::NONE && path == i.label) return i.route;
    return Route::NONE;
}

// HEAD is allowed wherever GET is, though the table and the Allow header do not list it.
bool Allows(Route r, const std::string& method) {
    const std::string m = method == "HEAD" ? "GET" : method;
    // The list is framed so that only whole methods match: "GET, POST" becomes ", GET, POST," and
    // POST is looked up as " POST,". A part such as "OST" lacks the blank before it and is not
    // found.
    const std::string allowed = std::string(", ") + Info_Of(r).methods + ",";
    return allowed.find(" " + m + ",") != std::string::npos;
}

// Searching and explaining are POST too, but they only send a probe, so they do not count as
// writes.
bool Is_Write(Route r, const std::string& method) {
    return (r == Route::RECORDS && method == "POST") || (r == Route::RECORD && method == "DELETE");
}

// Methods as metrics label them: a fixed list, never the request's text.
const char* Method_Label(const std::string& method) {
    // The label returned is a literal, so it stays valid after the request is gone, and made-up
    // methods all fall under "other" instead of each adding a series to the metrics.
    for (const char* m : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
        if (method == m) return m;
    return "other";
}

// What the pre-routing step learnt of the request its thread is answering,
// for the log and the metrics once it is answered.
struct RequestNote {
    bool begun;
    std::chrono::steady_clock::time_point start;
    Route route;
    const char* failed_authentication;   // why, or null
    std::string failure;                 // the reason of a 5xx
    bool audited = false;                // a write's rows were kept in the store (and logged)
    const char* reason = nullptr;        // of an error answer
};
// One per worker thread, so it needs no lock; it relies on a request being answered from start to
// end on one thread. A thread serves many requests in turn, hence Before sets the note anew and
// After clears it.
thread_local RequestNote note;

struct Context {
    ServedStore& store;
    const ServeOptions& options;
    bool loopback;
    Metrics metrics;
    OwnNames names;   // its port once bound
    std::string user;            // the user the server runs as, for the audit trail
    AuditLog* audit_log;         // --audit-log, or null
};

void Reply(Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(Body_Text(body), "application/json");
}

// Every error body: {"error": the text, "reason": a word a program can act
// on}, and what else the reason comes with.
json Error_Body_Json(const char* reason, const std::string& text) {
    json body = Error_Json(text);
    body["reason"] = reason;
    return body;
}

void Fail(Response& res, int status, const char* reason, const std::string& text) {
    if (status >= 500) note.failure = text;
    note.reason = reason;
    Reply(res, status, Error_Body_Json(reason, text));
}

// The reason of an error that has none more precise: its status's.
const char* Status_Reason(int status) {
    return status == 400   ? "bad_request"
           : status == 404 ? "no_route"
           : status == 413 ? "body_too_large"
           : status == 414 ? "target_too_long"
           : status == 415 ? "unsupported_media_type"
           : status == 503 ? "unavailable"
           : status >= 500 ? "internal"
                           : "refused";
}

[[maybe_unused]] void Fail(Response& res, int status, const std::string& text) {
    Fail(res, status, Status_Reason(status), text);
}

// A store call that failed: the store lost (the path names another file or
// none), or the store could not answer (busy, damaged, out of memory).
void Store_Failed(Context& c, Response& res, const std::string& error) {
    Fail(res, 503, c.store.lost ? "store_replaced" : "store_unavailable", error);
}

bool Wants(const Request& req, const char* type) {
    return req.get_header_value("Accept").find(type) != std::string::npos;
}

// ---- parameters ----

bool Integer_Parameter(const RequestTarget& t, const char* name, int64_t lo, int64_t hi, int64_t* value,
                       std::string& error) {
    // Absent is not an error: *value keeps the default the caller put there. Callers that need the
    // parameter must test for it themselves, as Answer_Explain does with id.
    const std::string* text = Parameter(t, name);
    if (!text) return true;
    // Only digits pass, so a sign, a blank or an empty value is refused, and the limit of 18 keeps
    // stoll from overflowing: "limit=-5" fails on the '-', before any range check.
    const bool digits = !text->empty() && text->size() <= 18 &&
                        text->find_first_not_of("0123456789") == std::string::npos;
    const int64_t v = digits ? std::stoll(*text) : -1;
    if (!digits || v < lo || v > hi) {
        error = std::string(name) + "=" + Name_Line(*text) + ": give an integer " + std::to_string(lo) + ".." +
                std::to_string(hi);
        return false;
    }
    *value = v;
    return true;
}

// The bound matters beyond the message: the level is later used as an index into LEVEL_THRESHOLDS.
bool Level_Parameter(const RequestTarget& t, uint32_t fallback, uint32_t* level, std::string& error) {
    int64_t v = fallback;
    if (!Integer_Parameter(t, "level", 0, VELQUIST_LEVELS - 1, &v, error)) return false;
    *level = uint32_t(v);
    return true;
}

// An absent flag leaves *value as it was. The match is exact, so "TRUE" and an empty value are
// refused rather than read as false.
bool Flag_Parameter(const RequestTarget& t, const char* name, bool* value, std::string& error) {
    const std::string* text = Parameter(t, name);
    if (!text) return true;
    if (*text == "true" || *text == "1") *value = true;
    else if (*text == "false" || *text == "0") *value = false;
    else {
        error = std::string(name) + "=" + Name_Line(*text) + ": give true or false";
        return false;
    }
    return true;
}

// Refusing unknown names keeps a misspelt one from being ignored: with "levle=3" the search would
// otherwise run at the default level without a word.
bool Known_Parameters(const RequestTarget& t, const std::vector<std::string>& known, std::string& error) {
    const std::string* unknown = Unknown_Parameter(t, known);
    if (!unknown) return true;
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    error = "unknown parameter \"" + Name_Line(*unknown) + "\"" +
            (known.empty() ? ": this route takes none" : ": this route takes " + list);
    return false;
}

// The one template in the body; false with the reason. *malformed holds the
// reason a record that converted does not decode; *notes (when given) what
// the conversion dropped or changed, "the body: ...", as the program notes it.
bool Body_Template(const Request& req, const RequestTarget& t, VelquistRecord* out, std::string* malformed,
                   std::string& error, std::vector<std::string>* notes = nullptr) {
    InputFormat format = InputFormat::AUTO;
    if (const std::string* f = Parameter(t, "format")) {
        if (!Parse_Input_Format(*f, &format)) {
            error = "format=" + Name_Line(*f) + ": give auto, iso, ansi, text or records";
            return false;
        }
    }
    if (req.body.empty()) {
        error = "the body is empty: send one template record (512 bytes) or an ISO, ANSI or text minutiae file";
        return false;
    }
    int32_t count = 0;
    char message[VELQUIST_ENROL_MESSAGE_BYTES];
    const int32_t converted = Velquist_Convert(req.body.data(), int64_t(req.body.size()), int32_t(format), "the body",
                                               out, 1, &count, message, int32_t(sizeof message));
    if (converted != VELQUIST_ENROL_OK && converted != VELQUIST_ENROL_SHORT_BUFFER) {
        error = converted == VELQUIST_ENROL_NO_MEMORY ? "the body: out of memory" : message;
        return false;
    }
    if (converted == VELQUIST_ENROL_SHORT_BUFFER || count != 1) {
        error = "the body holds " + std::to_string(count) + " templates (records or finger views): send one";
        return false;
    }
    if (notes) {
        const std::string text = message;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            if (end > at) notes->push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
    *malformed = Malformed_Reason(*out);
    if (!malformed->empty()) {
        error = "malformed template: " + *malformed + "; it scores 0 against every record";
        return false;
    }
    return true;
}

// A body refused: "bad_template" (no single template could be read from
// it, or a bad format=) or "malformed_template" (with its reason).
void Template_Refused(Response& res, const std::string& error, const std::string& malformed) {
    note.reason = malformed.empty() ? "bad_template" : "malformed_template";
    json body = Error_Body_Json(note.reason, error);
    if (!malformed.empty()) body["probe_malformed"] = malformed;
    Reply(res, 400, body);
}

// How a search's matches are listed: as the search reported them (shard
// after shard), by id, or by score from the highest (equal scores by id).
enum class MatchOrder { SEARCH, ID, SCORE };

bool Order_Parameter(const RequestTarget& t, MatchOrder* order, std::string& error) {
    const std::string* text = Parameter(t, "order");
    if (!text) return true;
    if (*text == "score") *order = MatchOrder::SCORE;
    else if (*text == "id") *order = MatchOrder::ID;
    else {
        error = "order=" + Name_Line(*text) + ": give score or id";
        return false;
    }
    return true;
}

void Order_Matches(MatchOrder order, std::vector<FoundMatch>& matches) {
    if (order == MatchOrder::SEARCH) return;
    std::sort(matches.begin(), matches.end(), [order](const FoundMatch& a, const FoundMatch& b) {
        if (order == MatchOrder::SCORE && a.score != b.score) return a.score > b.score;
        return a.id < b.id;
    });
}

// ---- the audit trail ----

// Who asks for a write: the client's address, the user the server runs as.
gallery::AuditWho Audit_Who(Context& c, const Request& req, const char* action, std::vector<gallery::AuditEntry>* kept) {
    return gallery::AuditWho{gallery::AuditActor::SERVER, Client_Address(req, c.options.trusted_proxies), c.user,
                             action, kept};
}

// The rows a write kept in the store, once it committed: to the log file too.
void Audit_Logged(Context& c, const std::vector<gallery::AuditEntry>& kept) {
    note.audited = true;
    std::string error;
    if (c.audit_log)
        for (const gallery::AuditEntry& e : kept)
            if (!c.audit_log->Append(e, json(), error)) std::fprintf(stderr, "velquist serve: %s\n", error.c_str());
}

// An entry of the log file alone: a write refused before it reached the
// store (its token, its Origin, its parameters, the store unavailable), or
// a search. The name or id the request gives, as it gives it.
void Audit_Log_Only(Context& c, const Request& req, const char* outcome, const json& extra) {
    if (!c.audit_log) return;
    RequestTarget t;
    std::string error;
    gallery::AuditEntry e;
    int64_t id = 0;
    if (Parse_Target(req.target, t, error)) {
        const Route route = Find_Route(t.path, &id);
        if (route == Route::RECORD) e.id = id;
        if (const std::string* name = Parameter(t, "name")) {
            e.has_name = true;
            e.name = *name;
        }
    }
    e.time = gallery::Utc_Time_Now();
    e.actor = "server";
    e.client = Client_Address(req, c.options.trusted_proxies);
    e.user = c.user;
    e.action = Method_Label(req.method) + std::string(" ") + Info_Of(note.route).label;
    e.outcome = outcome;
    if (!c.audit_log->Append(e, extra, error)) std::fprintf(stderr, "velquist serve: %s\n", error.c_str());
}

// A write answered without a row in the store: logged with its reason.
void Audit_Refused(Context& c, const Request& req, const Response& res) {
    if (note.audited || !Is_Write(note.route, req.method)) return;
    Audit_Log_Only(c, req, note.reason ? note.reason : Status_Reason(res.status), json());
}

// ---- the routes ----

void Answer_Search(Context& c, const Request& req, const RequestTarget& t, Response& res) {
    std::string error, malformed;
    uint32_t level = c.options.level;
    MatchOrder order = MatchOrder::SEARCH;
    VelquistRecord probe;
    if (!Known_Parameters(t, {"level", "format", "order"}, error) ||
        !Level_Parameter(t, c.options.level, &level, error) || !Order_Parameter(t, &order, error))
        return Fail(res, 400, "bad_parameter", error);
    if (!Body_Template(req, t, &probe, &malformed, error)) return Template_Refused(res, error, malformed);
    if (!Bring_Up_To_Date(c.store, error)) return Store_Failed(c, res, error);
    SearchOutcome outcome = Search_Live(c.store.gallery, probe, level, c.options.threads);
    const int32_t status = Overall_Status(outcome);
    if (outcome.no_memory || status == VELQUIST_NO_MEMORY)
        return Fail(res, 503, "out_of_memory", "out of memory: the search could not be completed");
    if (status != VELQUIST_OK && status != VELQUIST_RESULT_LIMIT)
        return Fail(res, 500, "internal", "the search returned status " + std::to_string(status));
    Order_Matches(order, outcome.matches);
    if (c.options.audit_searches) {
        json ids = json::array();
        for (const FoundMatch& m : outcome.matches) ids.push_back(m.id);
        Audit_Log_Only(c, req, "searched", json{{"level", level}, {"matches", ids}});
    }
    Reply(res, 200, Search_Json(outcome, level));
}

void Answer_Enrol(Context& c, const Request& req, const RequestTarget& t, Response& res) {
    std::string error, malformed;
    uint32_t level = c.options.level;
    bool unless_duplicate = false;
    if (!Known_Parameters(t, {"name", "unless_duplicate", "level", "format"}, error) ||
        !Level_Parameter(t, c.options.level, &level, error) ||
        !Flag_Parameter(t, "unless_duplicate", &unless_duplicate, error))
        return Fail(res, 400, "bad_parameter", error);
    const std::string* name = Parameter(t, "name");
    if (!name || name->empty())
        return Fail(res, 400, "missing_parameter", "give the record's name: ?name=NAME (URL-encoded)");
    if (name->size() > gallery::STORE_NAME_MAX_BYTES)
        return Fail(res, 400, "bad_parameter", "the name has " + std::to_string(name->size()) + " bytes; at most " +
                                                   std::to_string(gallery::STORE_NAME_MAX_BYTES));
    gallery::StoreInput input{};
    std::vector<std::string> notes;
    if (!Body_Template(req, t, &input.record, &malformed, error, &notes)) return Template_Refused(res, error, malformed);
    input.name = *name;
    input.source = "velquist serve, from " + Client_Address(req, c.options.trusted_proxies);
    input.source_index = 0;
    Enrolment e;
    std::vector<gallery::AuditEntry> kept;
    const gallery::AuditWho who = Audit_Who(c, req, "POST /v1/records", &kept);
    if (!Enrol(c.store, input, unless_duplicate, level, who, e, error)) return Store_Failed(c, res, error);
    Audit_Logged(c, kept);
    // The same name and the same record again: a retry of an add that was
    // committed, answered as that add (nothing written).
    if (e.write.name_taken && e.repeated)
    {
        json again{{"id", e.write.id}};
        Put_Name(again, "name", input.name);
        again["generation"] = e.generation;
        again["repeated"] = true;
        again["notes"] = notes;
        return Reply(res, 200, again);
    }
    if (e.write.name_taken) {
        json body = Error_Body_Json("name_taken", "the name is taken: record " + std::to_string(e.write.id) +
                                                      " has it, with other record bytes");
        body["id"] = e.write.id;
        return Reply(res, 409, body);
    }
    if (e.write.refused) {
        const std::size_t found = e.duplicates.matches.size();
        json body = Error_Body_Json("duplicate", "the record is a duplicate of " + std::to_string(found) +
                                                     (found == 1 ? " record" : " records") + " held (level " +
                                                     std::to_string(level) + "): nothing added");
        body["duplicates"] = Matches_Json(e.duplicates.matches);
        body["level"] = level;
        body["threshold"] = LEVEL_THRESHOLDS[level];
        return Reply(res, 409, body);
    }
    json added{{"id", e.write.id}};
    Put_Name(added, "name", input.name);
    added["generation"] = e.generation;
    added["notes"] = notes;
    Reply(res, 201, added);
}

void Answer_Record_Fields(Context& c, const Request& req, int64_t id, const std::string* name, Response& res) {
    std::string error;
    gallery::StoredFields fields;
    bool found = false;
    if (!Bring_Up_To_Date(c.store, error) || !Find(c.store, id, name, fields, &found, error))
        return Store_Failed(c, res, error);
    if (!found)
        return Fail(res, 404, "no_record",
                    name ? "no record is named " + Name_Line(*name) : "no record has id " + std::to_string(id));
    if (Wants(req, "application/octet-stream")) {
        res.status = 200;
        res.set_content(reinterpret_cast<const char*>(fields.record.bytes), VELQUIST_RECORD_BYTES, "application/octet-stream");
        return;
    }
    int32_t shard = -1;
    if (!Held_Record(c.store.gallery, fields.id, nullptr, &shard)) shard = -1;
    Reply(res, 200, Record_Json(fields, shard));
}

void Answer_Records(Context& c, const Request& req, const RequestTarget& t, Response& res) {
    std::string error;
    if (!Known_Parameters(t, {"after", "limit", "name"}, error)) return Fail(res, 400, "bad_parameter", error);
    if (const std::string* name = Parameter(t, "name")) {
        if (Parameter(t, "after") || Parameter(t, "limit"))
            return Fail(res, 400, "bad_parameter", "name= gives one record: after= and limit= page the list");
        return Answer_Record_Fields(c, req, 0, name, res);
    }
    int64_t after = 0, limit = DEFAULT_PAGE_RECORDS;
    if (!Integer_Parameter(t, "after", 0, INT64_C(999999999999999999), &after, error) ||
        !Integer_Parameter(t, "limit", 1, MAX_PAGE_RECORDS, &limit, error))
        return Fail(res, 400, "bad_parameter", error);
    if (!Bring_Up_To_Date(c.store, error)) return Store_Failed(c, res, error);
    bool more = false;
    const std::vector<ListedRecord> page = List_Records(c.store.gallery, after, int32_t(limit), &more);
    Reply(res, 200, Listed_Json(page, more));
}

void Answer_Remove(Context& c, const Request& req, int64_t id, Response& res) {
    std::string error;
    gallery::OneWrite w;
    std::vector<gallery::AuditEntry> kept;
    const gallery::AuditWho who = Audit_Who(c, req, "DELETE /v1/records/{id}", &kept);
    if (!Remove(c.store, id, who, w, error)) return Store_Failed(c, res, error);
    Audit_Logged(c, kept);
    if (w.missing) return Fail(res, 404, "no_record", "no record has id " + std::to_string(id));
    Reply(res, 200, json{{"id", id}, {"removed", true}, {"generation", c.store.writer.generation}});
}

void Answer_Explain(Context& c, const Request& req, const RequestTarget& t, Response& res) {
    std::string error, malformed;
    uint32_t level = c.options.level;
    int64_t id = 0;
    VelquistRecord probe;
    cli::Layers layers;
    if (!Known_Parameters(t, {"id", "level", "format", "layers"}, error) ||
        !Level_Parameter(t, c.options.level, &level, error) ||
        !Integer_Parameter(t, "id", 1, INT64_C(999999999999999999), &id, error))
        return Fail(res, 400, "bad_parameter", error);
    if (Parameter(t, "layers") && !cli::Parse_Layers(*Parameter(t, "layers"), &layers))
        return Fail(res, 400, "bad_parameter",
                    "layers=" + Name_Line(*Parameter(t, "layers")) + ": give a comma-separated list of " +
                        cli::LAYER_WORDS);
    if (!Parameter(t, "id"))
        return Fail(res, 400, "missing_parameter", "give the record to explain the probe against: ?id=ID");
    if (!Body_Template(req, t, &probe, &malformed, error)) return Template_Refused(res, error, malformed);
    gallery::StoredFields record;
    bool found = false;
    if (!Bring_Up_To_Date(c.store, error) || !Find(c.store, id, nullptr, record, &found, error))
        return Store_Failed(c, res, error);
    if (!found) return Fail(res, 404, "no_record", "no record has id " + std::to_string(id));
    std::unique_ptr<VelquistExplanation> e(new VelquistExplanation);
    if (Velquist_Explain(probe.bytes, record.record.bytes, e.get()) != VELQUIST_ENROL_OK)
        return Fail(res, 503, "out_of_memory", "out of memory: the comparison could not be explained");
    if (Wants(req, "image/svg+xml")) {
        res.status = 200;
        res.set_content(cli::Match_Svg(*e, "the probe sent", record.name + " (id " + std::to_string(id) + ")",
                                       int(level), layers),
                        "image/svg+xml");
        return;
    }
    json body = Explanation_Json(*e);
    body["id"] = id;
    Put_Name(body, "name", record.name);
    body["level"] = level;
    body["threshold"] = LEVEL_THRESHOLDS[level];
    Reply(res, 200, body);
}

void Answer_Info(Context& c, Response& res) {
    std::string error;
    if (!Bring_Up_To_Date(c.store, error)) return Store_Failed(c, res, error);
    const GallerySummary s = Summarise(c.store.gallery);
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(c.options.store, ec);
    json info;
    Put_Name(info, "store", c.options.store);
    info.update(json{{"created", c.store.writer.created},
                     {"records", s.records},
                     {"first_id", s.first_id},
                     {"last_id", s.last_id},
                     {"malformed", s.malformed},
                     {"shard_size", s.shard_size},
                     {"shards", s.shards},
                     {"generation", s.generation},
                     {"reloads", c.store.reloads.load()},
                     {"file_bytes", ec ? json(nullptr) : json(int64_t(bytes))},
                     {"file", json{{"device", c.store.file.device}, {"inode", c.store.file.inode}}},
                     {"level", c.options.level},
                     {"threshold", LEVEL_THRESHOLDS[c.options.level]},
                     {"version", velquist_version()}});
    Reply(res, 200, info);
}

// Reloaded as every route is: the figures are the store's as it is now.
void Answer_Metrics(Context& c, Response& res) {
    std::string error;
    if (!Bring_Up_To_Date(c.store, error)) return Store_Failed(c, res, error);
    const GallerySummary s = Summarise(c.store.gallery);
    res.status = 200;
    res.set_content(Metrics_Text(c.metrics, StoreGauges{s.records, s.shards, s.generation, c.store.reloads.load(),
                                                        s.malformed}),
                    "text/plain; version=0.0.4; charset=utf-8");
}

void Answer_Route(Context& c, const Request& req, Response& res) {
    RequestTarget t;
    std::string error;
    if (!Parse_Target(req.target, t, error)) return Fail(res, 400, "bad_target", error);   // Before said so already
    int64_t id = 0;
    const Route route = Find_Route(t.path, &id);
    const bool get = req.method == "GET" || req.method == "HEAD";
    // The API's routes without parameters refuse any; the page and the health check ignore them.
    if ((route == Route::INFO || route == Route::METRICS || route == Route::RECORD) && !Known_Parameters(t, {}, error))
        return Fail(res, 400, "bad_parameter", error);
    switch (route) {
        case Route::PAGE:
            res.status = 200;
            res.set_content(PAGE_HTML, PAGE_HTML_BYTES, "text/html; charset=utf-8");
            return;
        case Route::HEALTH:
            // Unhealthy once the store is lost: only a restart mends it.
            if (!Still_Served(c.store, error)) return Store_Failed(c, res, error);
            res.status = 200;
            res.set_content("ok\n", "text/plain");
            return;
        case Route::METRICS: return Answer_Metrics(c, res);
        case Route::INFO: return Answer_Info(c, res);
        case Route::SEARCH: return Answer_Search(c, req, t, res);
        case Route::RECORDS: return get ? Answer_Records(c, req, t, res) : Answer_Enrol(c, req, t, res);
        case Route::RECORD:
            return get ? Answer_Record_Fields(c, req, id, nullptr, res) : Answer_Remove(c, req, id, res);
        case Route::EXPLAIN: return Answer_Explain(c, req, t, res);
        case Route::NONE: break;
    }
    Fail(res, 404, "no_route", "no such route: " + Name_Line(t.path));
}

// The route's answer; one that read the store is given only while the path
// still names the file it was read from (a write checks that itself, after
// its commit).
void Answer(Context& c, const Request& req, Response& res) {
    Answer_Route(c, req, res);
    Audit_Refused(c, req, res);
    std::string error;
    if (res.status < 300 && note.route != Route::PAGE && note.route != Route::HEALTH &&
        (req.method == "GET" || req.method == "HEAD" || note.route == Route::SEARCH || note.route == Route::EXPLAIN) &&
        !Still_Served(c.store, error)) {
        res = Response();
        Store_Failed(c, res, error);
    }
}

// ---- before and after every request ----

// Before the body is read: the target, the route, the method and the token.
// A request refused here is answered without reading its body.
httplib::Server::HandlerResponse Before(Context& c, const Request& req, Response& res) {
    note = RequestNote{true, std::chrono::steady_clock::now(), Route::NONE, nullptr, ""};
    RequestTarget t;
    std::string error;
    if (!Parse_Target(req.target, t, error)) {
        Fail(res, 400, "bad_target", error);
        return httplib::Server::HandlerResponse::Handled;
    }
    int64_t id = 0;
    note.route = Find_Route(t.path, &id);
    const Route route = note.route;
    // A Host that is not the server's is a page of another site whose name
    // was pointed at this address (DNS rebinding): refused on every route.
    if (!Host_Allowed(req.get_header_value("Host"), c.names, req.local_addr)) {
        Fail(res, 403, "host_refused",
             "the Host header " + Name_Line(req.get_header_value("Host")) +
                 " is not a name of this server: give its address, or allow the name with --allow-host");
        return httplib::Server::HandlerResponse::Handled;
    }
    // The page holds no data: it asks for the token and sends it with every
    // request it makes.
    const bool open = route == Route::HEALTH || (route == Route::PAGE && (req.method == "GET" || req.method == "HEAD"));
    if (!c.options.token.empty() && !open) {
        const Credentials given = Check_Bearer(req.get_header_value("Authorization"), c.options.token);
        if (given != Credentials::GOOD) {
            const bool wrong = given == Credentials::WRONG;
            note.failed_authentication = wrong ? "wrong token" : "no bearer token";
            res.set_header("WWW-Authenticate", "Bearer realm=\"velquist\"");
            Fail(res, 401, "unauthorized", wrong ? "the token is wrong" : "give Authorization: Bearer TOKEN");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    if (route != Route::NONE && !Allows(route, req.method)) {
        res.set_header("Allow", Info_Of(route).methods);
        Fail(res, 405, "method_not_allowed",
             Name_Line(req.method) + " is not a method of " + Info_Of(route).label + ": it takes " +
                 Info_Of(route).methods);
        return httplib::Server::HandlerResponse::Handled;
    }
    if (!c.loopback && c.options.token.empty() && Is_Write(route, req.method)) {
        Fail(res, 403, "writes_refused",
             "this server listens beyond loopback without --token-file: it takes no writes");
        return httplib::Server::HandlerResponse::Handled;
    }
    // A write sent by a page of another origin (a form or a fetch a browser
    // makes for it): refused. A program sends no Origin.
    if (Is_Write(route, req.method)) {
        const bool has_origin = req.has_header("Origin");
        const std::string origin = req.get_header_value("Origin");
        if (has_origin && !Origin_Allowed(origin, c.names, req.local_addr)) {
            Fail(res, 403, "origin_refused", "a write from the page of another origin (" + Name_Line(origin) +
                                                 ") is refused: allow its name with --allow-host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
            Fail(res, 403, "origin_refused", "a write the browser marks Sec-Fetch-Site: cross-site is refused");
            return httplib::Server::HandlerResponse::Handled;
        }
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Once answered: the metrics, and a line for a refused token or a failure.
void After(Context& c, const Request& req, const Response& res) {
    const RequestNote n = note;
    note = RequestNote{};
    const double seconds =
        n.begun ? std::chrono::duration<double>(std::chrono::steady_clock::now() - n.start).count() : 0.0;
    const char* route = Info_Of(n.begun ? n.route : Route::NONE).label;
    const char* method = Method_Label(req.method);
    Count_Request(c.metrics, route, method, res.status, seconds, n.failed_authentication != nullptr);
    // The route's label, never the request's own text, goes to the log.
    const std::string client = Client_Address(req, c.options.trusted_proxies);
    if (n.failed_authentication)
        std::fprintf(stderr, "velquist serve: authentication failed (%s): %s %s from %s%s\n", n.failed_authentication,
                     method, route, client.c_str(),
                     client == req.remote_addr ? (" port " + std::to_string(req.remote_port)).c_str() : "");
    else if (res.status >= 500)
        std::fprintf(stderr, "velquist serve: %d on %s %s from %s: %s\n", res.status, method, route, client.c_str(),
                     n.failure.c_str());
}

// Answers that httplib makes itself (a body too large, a request it cannot
// read) get a JSON body too.
httplib::Server::HandlerResponse Error_Body(const Request&, Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const std::string reason = res.status == 413   ? "the body is larger than 1 MiB"
                               : res.status == 400 ? "a request this server cannot read"
                               : res.status == 404 ? "no such route"
                                                   : "refused with status " + std::to_string(res.status);
    Reply(res, res.status, Error_Body_Json(Status_Reason(res.status), reason));
    return httplib::Server::HandlerResponse::Handled;
}

std::string Url_Host(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

struct RefusalLog {
    std::chrono::steady_clock::time_point last;
    bool logged = false;
    int64_t unlogged = 0;
};

// A request the connection loop answered itself is counted as the handlers'
// answers are; a connection over its address's limit and a request too slow
// are also logged, at most once every REFUSAL_LOG_SECONDS.
void Count_Refusal(Context& c, RefusalLog& log, const Refusal& r) {
    Route route = Route::NONE;
    RequestTarget t;
    std::string error;
    int64_t id = 0;
    if (!r.target.empty() && Parse_Target(r.target, t, error)) route = Find_Route(t.path, &id);
    Count_Request(c.metrics, Info_Of(route).label, r.method.empty() ? "other" : Method_Label(r.method), r.status,
                  r.seconds, false);
    if (r.status != 503 && r.status != 408) return;
    const auto now = std::chrono::steady_clock::now();
    if (log.logged && now - log.last < std::chrono::seconds(REFUSAL_LOG_SECONDS)) {
        ++log.unlogged;
        return;
    }
    const std::string more = log.unlogged ? " (and " + std::to_string(log.unlogged) + " more refusals since the last "
                                                                                      "line)"
                                          : "";
    if (r.status == 503)
        std::fprintf(stderr, "velquist serve: refusing connections from %s: %d open from it%s\n",
                     r.remote_addr.c_str(), r.open_from_address, more.c_str());
    else
        std::fprintf(stderr, "velquist serve: 408 (%s) to %s%s\n", r.reason, r.remote_addr.c_str(), more.c_str());
    log.logged = true;
    log.last = now;
    log.unlogged = 0;
}

}  // namespace

bool Serve(const ServeOptions& options, std::string& error) {
    // SIGTERM and SIGINT are blocked in every thread (each inherits it from
    // this one, so before the first is started) and taken by one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // With an audit log, SIGHUP reopens it (after a rotation), taken by one thread too.
    sigset_t reopen_signals;
    sigemptyset(&reopen_signals);
    sigaddset(&reopen_signals, SIGHUP);
    if (!options.audit_log.empty()) pthread_sigmask(SIG_BLOCK, &reopen_signals, nullptr);

    ServedStore store;
    StoreMessages messages;
    messages.say = [](const std::string& text) { std::fprintf(stderr, "velquist serve: %s\n", text.c_str()); };
    messages.say_waits = false;   // the notes of its writes alone
    if (!Open_Served_Store(options.store, options.threads, store, error, messages)) return false;
    AuditLog audit_log;
    if (!options.audit_log.empty() && !audit_log.Open(options.audit_log, error)) {
        Close_Served_Store(store);
        return false;
    }
    Context c{store, options, Is_Loopback(options.host), {},
              OwnNames{options.host, options.port, options.allowed_hosts}, gallery::Process_User(),
              options.audit_log.empty() ? nullptr : &audit_log};

    ConnectionLoop http(ConnectionLimits{options.header_timeout, options.max_body, options.connections_per_address,
                                         HTTP_THREADS});
    http.set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    http.set_keep_alive_max_count(1000);
    http.set_pre_routing_handler([&c](const Request& req, Response& res) {
        const auto handled = Before(c, req, res);
        if (handled == httplib::Server::HandlerResponse::Handled) Audit_Refused(c, req, res);
        return handled;
    });
    http.Route_All([&c](const Request& req, Response& res) { Answer(c, req, res); });
    http.set_logger([&c](const Request& req, const Response& res) { After(c, req, res); });
    http.set_error_handler(httplib::Server::HandlerWithResponse(Error_Body));
    http.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        Fail(res, 500, "internal", "the server failed to answer (out of memory?)");
    });
    RefusalLog refusals;
    http.On_Refusal([&c, &refusals](const Refusal& r) { Count_Refusal(c, refusals, r); });

    const bool tls = !options.tls_certificate.empty();
    int port = 0;
    if ((tls && !http.Use_Tls(options.tls_certificate, options.tls_key, error)) ||
        !http.Bind(options.host, options.port, &port, error)) {
        Close_Served_Store(store);
        return false;
    }
    c.names.port = port;
    const GallerySummary s = Summarise(store.gallery);
    std::fprintf(stderr, "velquist serve: %s: %lld records in %lld %s of at most %lld, prepared; level %u\n",
                 Name_Line(options.store).c_str(), (long long)s.records, (long long)s.shards, s.shards == 1 ? "shard" : "shards",
                 (long long)s.shard_size, options.level);
    if (!c.loopback)
        std::fprintf(stderr, "velquist serve: note: listening beyond loopback, on %s: %s\n", options.host.c_str(),
                     options.token.empty() ? "writes are refused without --token-file; reads are open to anyone "
                                             "who reaches the port"
                                           : "every request but /healthz and the page needs the token");
    std::printf("velquist serve: listening on %s://%s:%d/\n", tls ? "https" : "http", Url_Host(options.host).c_str(),
                port);
    std::fflush(stdout);

    std::atomic<bool> signalled{false};
    std::thread watcher([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        if (!signalled.exchange(true))
            std::fprintf(stderr, "velquist serve: %s: finishing the requests in flight\n", strsignal(sig));
        http.Stop();   // a stop before the loop begins ends it at once
    });
    // An idle server notices a replaced store within a second too, and lets
    // go of the old file's log before another process opens the new store.
    std::atomic<bool> done{false};
    std::thread keeper([&] {
        std::string lost;
        for (int tick = 0; !done; ++tick) {
            if (tick % 50 == 0) Still_Served(store, lost);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::thread reopener;
    if (c.audit_log)
        reopener = std::thread([&] {
            for (;;) {
                int sig = 0;
                sigwait(&reopen_signals, &sig);
                if (done) return;
                std::string e;
                if (audit_log.Reopen(e))
                    std::fprintf(stderr, "velquist serve: reopened the audit log %s\n", Name_Line(audit_log.Path()).c_str());
                else
                    std::fprintf(stderr, "velquist serve: %s; the lines go on to the file open before\n", e.c_str());
            }
        });
    std::string run_error;
    const bool served = http.Run(run_error);
    done = true;
    if (!signalled.exchange(true)) pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    if (reopener.joinable()) {
        pthread_kill(reopener.native_handle(), SIGHUP);
        reopener.join();
    }
    keeper.join();
    Close_Served_Store(store);
    if (!served) {
        error = "the server stopped accepting connections: " + run_error;
        return false;
    }
    if (store.lost)
        std::fprintf(stderr,
                     "velquist serve: stopped; %s was replaced or deleted under the server: its file was closed "
                     "without touching the new one\n",
                     Name_Line(options.store).c_str());
    else
        std::fprintf(stderr, "velquist serve: stopped; %s closed\n", Name_Line(options.store).c_str());
    return true;
}

}  // namespace serve
}  // namespace velquist
