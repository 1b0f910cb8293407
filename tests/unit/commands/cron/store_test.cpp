/*
 * Checks the cron store reader and writer with table-driven cases. read_cron_store_text parses
 * whole store text, read_cron_jobs_text parses a bare job array, and cron_job_result_text writes
 * one job back out; load_cron_store and save_cron_store use the file under a temporary home. Every
 * job case starts from kMinimalJob and changes a key or two with the with helper, so each case is
 * one step away from a valid job. Error cases match a substring of the message, so the parser's
 * wording is part of what these tests pin. Id generation and the clock helper are checked last,
 * for shape rather than exact value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/cron/store.hpp"
#include "unit/gateway/client/test_support.hpp"

namespace marlune::cron {
namespace {

using nlohmann::json;
using testing::TempHome;

// Holds the fields a job cannot leave out (a missing createdAtMs is shown to fail); the empty
// payload text shows that an empty string is accepted where text is required.
const json kMinimalJob = {{"id", "cron-1a2b3c4d"},
                          {"name", "n"},
                          {"schedule", {{"kind", "every"}, {"everyMs", 60000}}},
                          {"payload", {{"kind", "systemEvent"}, {"text", ""}}},
                          {"createdAtMs", 1},
                          {"updatedAtMs", 2}};

// Takes base by value, so each call returns a changed copy and kMinimalJob is never touched;
// nested calls set several keys, and a later call wins for the same key.
json with(json base, const std::string& key, json value) {
  base[key] = std::move(value);
  return base;
}

// Wraps one job as a version-1 store, the smallest whole document a single-job case needs.
std::string store_of(const json& job) { return json{{"version", 1}, {"jobs", {job}}}.dump(); }

TEST(CronStore, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: reads; else a part of the message
  };
  // Accepted inputs: unknown keys, a positional 15-element array in place of an object, the tag
  // key placed last and a null agentId. Rejected inputs: duplicate keys at any depth, integers
  // outside u32 or u64, negative or fractional times, and nulls where a struct, string or sequence
  // is required. Variant tags must match case exactly.
  const Case cases[] = {
      {"minimal job", store_of(kMinimalJob), ""},
      {"unknown keys anywhere", json{{"version", 1}, {"x", 1}, {"jobs", {with(kMinimalJob, "future", {{"a", 1}})}}}.dump(), ""},
      {"array form of a job",
       json{{"version", 1},
            {"jobs",
             {json::array({"i", "n", true, {{"kind", "at"}, {"at", "2026-01-01T00:00:00Z"}}, nullptr, "main", "now",
                           {{"kind", "systemEvent"}, {"text", "t"}}, nullptr, nullptr, false, nullptr, json::object(),
                           1, 2})}}}
           .dump(),
       ""},
      {"kind last", store_of(with(kMinimalJob, "schedule", json::parse(R"({"everyMs":5,"kind":"every"})"))), ""},
      {"null agentId", store_of(with(kMinimalJob, "agentId", nullptr)), ""},
      {"duplicate key in a job", R"({"version":1,"jobs":[{"id":"a","id":"b"}]})", "duplicate field `id` at line 1"},
      {"duplicate kind", R"({"version":1,"jobs":[{"id":"a","name":"n","schedule":{"kind":"at","kind":"at","at":"x"}}]})",
       "duplicate field `kind`"},
      {"duplicate key in failureAlert",
       R"({"version":1,"jobs":[{"id":"a","name":"n","failureAlert":{"after":1,"after":2}}]})", "duplicate field `after`"},
      {"missing version", R"({"jobs":[]})", "missing field `version`"},
      {"version too large", R"({"version":4294967296,"jobs":[]})", "invalid value: integer `4294967296`, expected u32"},
      {"missing createdAtMs", store_of([] { json j = kMinimalJob; j.erase("createdAtMs"); return j; }()),
       "missing field `createdAtMs`"},
      {"text enabled", store_of(with(kMinimalJob, "enabled", "yes")), "expected a boolean"},
      {"negative time", store_of(with(kMinimalJob, "createdAtMs", -1)), "invalid value: integer `-1`, expected u64"},
      {"fractional time", store_of(with(kMinimalJob, "createdAtMs", 1.5)), "invalid type: floating point `1.5`, expected u64"},
      {"null state", store_of(with(kMinimalJob, "state", nullptr)), "expected struct CronJobState"},
      {"null wakeMode", store_of(with(kMinimalJob, "wakeMode", nullptr)), "invalid type: null, expected a string"},
      {"kind in other case", store_of(with(kMinimalJob, "schedule", {{"kind", "Every"}, {"everyMs", 1}})),
       "unknown variant `Every`, expected one of `at`, `every`, `cron`"},
      {"unknown payload kind", store_of(with(kMinimalJob, "payload", {{"kind", "shell"}, {"text", "t"}})),
       "unknown variant `shell`, expected `systemEvent` or `agentTurn`"},
      {"no kind", store_of(with(kMinimalJob, "schedule", {{"everyMs", 1}})), "missing field `kind`"},
      {"every without everyMs", store_of(with(kMinimalJob, "schedule", {{"kind", "every"}})), "missing field `everyMs`"},
      {"everyMs as text", store_of(with(kMinimalJob, "schedule", {{"kind", "every"}, {"everyMs", "5"}})), "expected u64"},
      {"schedule as text", store_of(with(kMinimalJob, "schedule", "every")), "expected internally tagged enum CronSchedule"},
      {"null fallbacks",
       store_of(with(kMinimalJob, "payload", {{"kind", "agentTurn"}, {"message", "m"}, {"fallbacks", nullptr}})),
       "expected a sequence"},
      {"systemEvent without text", store_of(with(kMinimalJob, "payload", {{"kind", "systemEvent"}})), "missing field `text`"},
      {"after out of range", store_of(with(kMinimalJob, "failureAlert", {{"after", 4294967296}})), "expected u32"},
      {"cooldown fraction", store_of(with(kMinimalJob, "failureAlert", {{"cooldownMs", 1.5}})), "expected u64"},
      {"delivery as text", store_of(with(kMinimalJob, "delivery", "none")), "expected struct CronDelivery"},
      {"short array job", R"({"version":1,"jobs":[["a","b"]]})", "invalid length 2, expected struct CronJob with 15 elements"},
      {"empty text", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = read_cron_store_text(c.text);
    // An empty error string marks a case that must read; testing its first character is enough to
    // tell the two kinds apart.
    if (*c.error == 0) {
      EXPECT_TRUE(store.ok()) << store.error();
    } else {
      // ASSERT rather than EXPECT, so error() is only compared when the read really failed.
      ASSERT_FALSE(store.ok());
      EXPECT_NE(store.error().find(c.error), std::string::npos) << store.error();
    }
  }
}

// Read a job, then write it back. Defaults such as enabled, sessionTarget, wakeMode,
// deleteAfterRun and an empty state appear in the output. Keys that were absent or null are left
// out, unknown keys are dropped, and fields come out in a fixed order whatever order they were
// read in.
TEST(CronStore, WrittenBackInItsOwnLayout) {
  struct Case {
    const char* name;
    json job;
    const char* result;  // the result layout of the job after a read
  };
  const Case cases[] = {
      {"defaults filled, absent keys not written", kMinimalJob,
       R"({"id":"cron-1a2b3c4d","name":"n","enabled":true,"schedule":{"kind":"every","everyMs":60000},)"
       R"("sessionTarget":"main","wakeMode":"next-heartbeat","payload":{"kind":"systemEvent","text":""},)"
       R"("deleteAfterRun":false,"state":{},"createdAtMs":1,"updatedAtMs":2})"},
      {"optional values kept, unknown keys dropped",
       with(with(with(with(kMinimalJob, "schedule", {{"expr", "0 9 * * *"}, {"tz", nullptr}, {"kind", "cron"}, {"x", 1}}),
                      "payload",
                      {{"kind", "agentTurn"}, {"message", "m"}, {"fallbacks", json::array()}, {"deliver", false}}),
                 "delivery", {{"failureDestination", json::object()}, {"bestEffort", false}, {"extra", 1}}),
            "state", {{"lastDelivered", false}, {"nextRunAtMs", 5}, {"gatewayNew", 1}}),
       R"({"id":"cron-1a2b3c4d","name":"n","enabled":true,"schedule":{"kind":"cron","expr":"0 9 * * *"},)"
       R"("sessionTarget":"main","wakeMode":"next-heartbeat","payload":{"kind":"agentTurn","message":"m","deliver":false},)"
       R"("delivery":{"bestEffort":false,"failureDestination":{}},"deleteAfterRun":false,)"
       R"("state":{"nextRunAtMs":5,"lastDelivered":false},"createdAtMs":1,"updatedAtMs":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // read_cron_jobs_text takes a bare array of jobs, so no version wrapper is built here.
    auto jobs = read_cron_jobs_text(json::array({c.job}).dump());
    ASSERT_TRUE(jobs.ok()) << jobs.error();
    // Exact compact text is compared, so both key order and key presence are checked. In the
    // second case the null tz, the x key and the empty fallbacks array all vanish, and the
    // delivery and state keys come out in a different order from the input.
    EXPECT_EQ(cron_job_result_text(jobs->at(0)), c.result);
  }
}

TEST(CronStore, LoadAndSave) {
  // TempHome redirects the gateway home, so the store path must land inside it as cron/jobs.json.
  TempHome home;
  const std::string path = cron_store_path();
  EXPECT_EQ(path, home.gateway_home() + "/cron/jobs.json");

  // With no file yet, loading gives an empty version-1 store and creates nothing; only the save
  // below writes the file.
  auto empty = load_cron_store();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->version, 1u);
  EXPECT_TRUE(empty->jobs.empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(save_cron_store(*empty).ok());
  std::ifstream in(path);
  // Save writes two-space indented JSON with no trailing newline.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\n  \"version\": 1,\n  \"jobs\": []\n}");

  // A version other than 1 is kept as read and written back unchanged, not reset to 1.
  home.write("cron/jobs.json", json{{"version", 7}, {"jobs", {kMinimalJob}}}.dump());
  auto seven = load_cron_store();
  ASSERT_TRUE(seven.ok()) << seven.error();
  EXPECT_EQ(seven->version, 7u);
  ASSERT_TRUE(save_cron_store(*seven).ok());
  std::ifstream again(path);
  const std::string text((std::istreambuf_iterator<char>(again)), {});
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 7,\n  \"jobs\": [\n    {\n      \"id\": \"cron-1a2b3c4d\",")) << text;
  EXPECT_TRUE(text.ends_with("\n    }\n  ]\n}")) << text;

  struct Bad {
    const char* content;
    const char* prefix;
  };
  // Each bad file must fail with a fixed prefix. The empty text and the store without jobs fail at
  // the parsing step, while the lone 0xff byte fails at the reading step, so the two prefixes tell
  // the stages apart.
  for (const Bad b : {Bad{"", "解析定时任务存储失败: "}, Bad{"{\"version\":1}", "解析定时任务存储失败: missing field `jobs`"},
                      Bad{"\xff", "读取定时任务存储失败: "}}) {
    home.write("cron/jobs.json", b.content);
    auto store = load_cron_store();
    ASSERT_FALSE(store.ok());
    EXPECT_TRUE(store.error().starts_with(b.prefix)) << store.error();
  }
}

TEST(CronStore, ValueReadersAndIds) {
  // Each single-value reader gives the same message a full store read would give, so a bad value
  // reads alike wherever it appears.
  EXPECT_EQ(read_cron_schedule(json("x")).error(), "invalid type: string \"x\", expected internally tagged enum CronSchedule");
  EXPECT_EQ(read_cron_delivery(json("none")).error(), "invalid type: string \"none\", expected struct CronDelivery");
  EXPECT_EQ(read_cron_payload(json{{"kind", "agentTurn"}, {"message", "m"}, {"timeoutSeconds", 30}})->timeout_seconds, 30u);
  EXPECT_EQ(read_cron_failure_alert(json{{"after", -1}}).error(), "invalid value: integer `-1`, expected u32");

  // Two calls must differ, and each id is cron- followed by eight lowercase hex digits, the same
  // shape as the id in kMinimalJob.
  const std::string a = new_cron_job_id(), b = new_cron_job_id();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 13u);
  EXPECT_TRUE(a.starts_with("cron-"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  // Only a lower bound is checked, because the value changes from run to run.
  EXPECT_GT(now_millis(), 1700000000000u);
}

}  // namespace
}  // namespace marlune::cron
