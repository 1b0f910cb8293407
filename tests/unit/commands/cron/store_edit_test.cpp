// The job store shared with the gateway and with other copies of Marlune:
// edits from several processes, keys the gateway wrote, the file's rights
// and previews in a job's zone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <vector>

#include "command/command.hpp"
#include "commands/chat/chat.hpp"
#include "commands/cron/cron.hpp"
#include "unit/gateway/client/test_support.hpp"
#include "support/processes.hpp"

namespace marlune::cron {
namespace {

using nlohmann::json;
using testing::TempHome;
using testing::in_processes;

using Body = command::Reply (*)(const command::Args&);

const json kEvery = {{"kind", "every"}, {"everyMs", 60000}};
const json kEvent = {{"kind", "systemEvent"}, {"text", "t"}};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class CronStoreEdit : public ::testing::Test {
 protected:
  std::string store_path() const { return home_.gateway_home() + "/cron/jobs.json"; }
  json stored() const { return json::parse(read_text(store_path())); }
  static command::Reply run(Body body, const char* name, json args) {
    return body(command::Args(name, std::move(args)));
  }
  static Status done(const command::Reply& reply) {
    if (!reply.ok()) return err(reply.error());
    return {};
  }
  TempHome home_;
};


// Two copies of the program creating jobs at the same moment: every job of
// either is in the file afterwards.
TEST_F(CronStoreEdit, CreatesFromTwoProcessesAreAllKept) {
  constexpr int kProcesses = 2;
  constexpr int kEach = 60;
  in_processes(kProcesses, [](int p) {
    for (int i = 0; i < kEach; ++i) {
      const json params = {{"name", std::to_string(p) + "-" + std::to_string(i)}, {"schedule", kEvery},
                           {"payload", kEvent}};
      if (!create_cron_job(command::Args("create_cron_job", json{{"params", params}})).ok()) return false;
    }
    return true;
  });
  const json doc = stored();
  std::set<std::string> names, ids;
  for (const auto& job : doc["jobs"]) {
    names.insert(job["name"].get<std::string>());
    ids.insert(job["id"].get<std::string>());
  }
  EXPECT_EQ(names.size(), size_t(kProcesses * kEach));
  EXPECT_EQ(ids.size(), size_t(kProcesses * kEach));
}

// A store the gateway wrote, with keys this program does not know at every
// level of the file. Job "keep" is the one each case looks at afterwards.
const char* const kGatewayStore = R"({
  "version": 1,
  "gatewayTop": {"a": [1, 2]},
  "jobs": [
    {
      "id": "keep",
      "name": "k",
      "enabled": true,
      "schedule": {"kind": "cron", "expr": "0 0 9 * * *", "tz": "UTC", "xSchedule": 1},
      "payload": {"kind": "agentTurn", "message": "m", "xPayload": {"deep": true}},
      "delivery": {"mode": "announce", "xDelivery": "d", "failureDestination": {"to": "t", "xDest": 2}},
      "failureAlert": {"after": 3, "xAlert": "a"},
      "sessionKey": "agent:main:s1",
      "state": {"lastRunAtMs": 5, "xState": "s"},
      "createdAtMs": 1,
      "updatedAtMs": 1,
      "xJob": "j"
    },
    {
      "id": "other",
      "name": "o",
      "schedule": {"kind": "every", "everyMs": 60000},
      "payload": {"kind": "systemEvent", "text": "t"},
      "sessionKey": "agent:main:gone",
      "createdAtMs": 1,
      "updatedAtMs": 1,
      "xOther": 7
    }
  ]
})";

const char* const kUnknownPointers[] = {
    "/gatewayTop",
    "/jobs/0/xJob",
    "/jobs/0/schedule/xSchedule",
    "/jobs/0/payload/xPayload",
    "/jobs/0/delivery/xDelivery",
    "/jobs/0/delivery/failureDestination/xDest",
    "/jobs/0/failureAlert/xAlert",
    "/jobs/0/state/xState",
};

TEST_F(CronStoreEdit, EveryChangeKeepsWhatTheGatewayWrote) {
  const json original = json::parse(kGatewayStore);
  struct Case {
    const char* name;
    std::function<Status()> change;
  };
  const Case cases[] = {
      {"create", [] { return done(run(create_cron_job, "create_cron_job",
                                 {{"params", {{"name", "n"}, {"schedule", kEvery}, {"payload", kEvent}}}})); }},
      {"update of the job itself",
       [] {
         return done(run(update_cron_job, "update_cron_job",
                    {{"params",
                      {{"jobId", "keep"},
                       {"name", "renamed"},
                       {"schedule", {{"kind", "cron"}, {"expr", "0 0 10 * * *"}}},
                       {"payload", {{"kind", "agentTurn"}, {"message", "new"}}},
                       {"delivery", {{"mode", "none"}, {"failureDestination", {{"to", "u"}}}}},
                       {"failureAlert", {{"after", 4}}}}}}));
       }},
      {"toggle off", [] { return done(run(toggle_cron_job, "toggle_cron_job", {{"jobId", "keep"}, {"enabled", false}})); }},
      {"toggle on", [] { return done(run(toggle_cron_job, "toggle_cron_job", {{"jobId", "keep"}, {"enabled", true}})); }},
      {"duplicate", [] { return done(run(duplicate_cron_job, "duplicate_cron_job", {{"jobId", "keep"}})); }},
      {"delete of another job", [] { return done(run(delete_cron_job, "delete_cron_job", {{"jobId", "other"}})); }},
      {"import",
       [] {
         const json jobs = json::array({{{"id", "x"}, {"name", "i"}, {"schedule", kEvery}, {"payload", kEvent},
                                         {"createdAtMs", 1}, {"updatedAtMs", 1}}});
         return done(run(import_cron_jobs, "import_cron_jobs", {{"jobsJson", jobs.dump()}}));
       }},
      {"session deletion", [] { return chat::remove_jobs_bound_to_session("agent:main:gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write("cron/jobs.json", kGatewayStore);
    const Status done = c.change();
    ASSERT_TRUE(done.ok()) << done.error();
    const json after = stored();
    ASSERT_EQ(after["jobs"][0]["id"], "keep");
    for (const char* pointer : kUnknownPointers) {
      SCOPED_TRACE(pointer);
      const json::json_pointer at(pointer);
      ASSERT_TRUE(after.contains(at));
      EXPECT_EQ(after[at], original[at]);
    }
    // The job that was left alone keeps its own key too.
    for (const auto& job : after["jobs"]) {
      if (job["id"] == "other") {
        EXPECT_EQ(job["xOther"], 7);
      }
    }
  }
}

// What an edit changes still replaces the stored value: a key of the job's
// own record is never kept from before, even when the new value leaves it out.
TEST_F(CronStoreEdit, ChangedFieldsReplaceTheStoredOnes) {
  home_.write("cron/jobs.json", kGatewayStore);
  auto updated = run(update_cron_job, "update_cron_job",
                     {{"params", {{"jobId", "keep"}, {"schedule", kEvery}, {"payload", kEvent}}}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  const json job = stored()["jobs"][0];
  struct Case {
    const char* pointer;
    json want;  // null: the key must be gone
  };
  const Case cases[] = {
      {"/schedule/kind", "every"}, {"/schedule/everyMs", 60000}, {"/schedule/expr", nullptr},
      {"/schedule/tz", nullptr},   {"/schedule/xSchedule", 1},   {"/payload/kind", "systemEvent"},
      {"/payload/text", "t"},      {"/payload/message", nullptr}, {"/payload/xPayload", {{"deep", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    const json::json_pointer at(c.pointer);
    if (c.want.is_null()) EXPECT_FALSE(job.contains(at)) << job;
    else EXPECT_EQ(job.value(at, json()), c.want) << job;
  }
}

// The first change in a fresh home, with no store folder yet, brings every
// job it makes.
TEST_F(CronStoreEdit, FirstChangeInAFreshHomeKeepsEveryJob) {
  json many = json::array();
  for (int i = 0; i < 3; ++i)
    many.push_back({{"id", "x"}, {"name", std::to_string(i)}, {"schedule", kEvery}, {"payload", kEvent},
                    {"createdAtMs", 1}, {"updatedAtMs", 1}});
  struct Case {
    const char* name;
    Body body;
    json args;
    size_t jobs;
  };
  const Case cases[] = {
      {"create", create_cron_job, {{"params", {{"name", "n"}, {"schedule", kEvery}, {"payload", kEvent}}}}, 1},
      {"import", import_cron_jobs, {{"jobsJson", many.dump()}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.gateway_home());
    auto reply = run(c.body, c.name, c.args);
    ASSERT_TRUE(reply.ok()) << reply.error();
    const json doc = stored();
    ASSERT_EQ(doc["jobs"].size(), c.jobs) << doc;
    for (const auto& job : doc["jobs"]) EXPECT_FALSE(job["name"].get<std::string>().empty()) << job;
  }
}

// A fresh home: the store holds what the gateway's jobs say, for the user
// alone.
TEST_F(CronStoreEdit, NewStoreIsTheUsersAlone) {
  const mode_t old_mask = ::umask(022);
  auto created = run(create_cron_job, "create_cron_job",
                     {{"params", {{"name", "n"}, {"schedule", kEvery}, {"payload", kEvent}}}});
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.error();
  struct Case {
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {
      {home_.gateway_home(), 0700},
      {home_.gateway_home() + "/cron", 0700},
      {store_path(), 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

// An existing store keeps the rights its owner gave it.
TEST_F(CronStoreEdit, ExistingStoreKeepsItsMode) {
  home_.write("cron/jobs.json", kGatewayStore);
  ASSERT_EQ(::chmod(store_path().c_str(), 0640), 0);
  ASSERT_TRUE(run(toggle_cron_job, "toggle_cron_job", {{"jobId", "keep"}, {"enabled", false}}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CronStoreEdit, ReadsCreateNothing) {
  for (Body body : {&get_cron_jobs, &get_cron_stats, &export_cron_jobs}) {
    EXPECT_TRUE(run(body, "read", json::object()).ok());
  }
  struct stat st {};
  EXPECT_NE(::stat(home_.gateway_home().c_str(), &st), 0);
}

// Only an edit needs the lock file. A read whose lock file cannot be made
// reads without it (the store is replaced whole, so it still reads a whole
// file), and a read makes no lock file where none was.
TEST_F(CronStoreEdit, ReadsNeedNoLockFile) {
  const std::string lock = home_.gateway_home() + "/cron/.jobs.json.lock";
  struct Read {
    const char* name;
    Body body;
    json args;
  };
  const Read reads[] = {
      {"get_cron_jobs", &get_cron_jobs, json::object()},
      {"get_cron_stats", &get_cron_stats, json::object()},
      {"get_cron_job", &get_cron_job, {{"jobId", "keep"}}},
      {"get_cron_job_history", &get_cron_job_history, {{"jobId", "keep"}}},
      {"export_cron_jobs", &export_cron_jobs, json::object()},
  };
  struct Place {
    const char* name;
    std::function<void()> make;
    bool lock_file_after;
    bool unprivileged;  // read by a user a read-only folder stops
  };
  const std::string dir = home_.gateway_home() + "/cron";
  const Place places[] = {
      {"no lock file yet", [] {}, false, false},
      // Opening a folder to write fails for root too, as a read-only folder
      // does for everyone else.
      {"a folder where the lock file goes", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, true, false},
      // Root writes into any folder: the reads run in a child without its
      // rights.
      {"a read-only folder", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0555), 0); }, false, true},
  };
  // Whether a read answers, and with the stored job where it lists jobs.
  auto reads_well = [](const Read& r) -> Status {
    const auto reply = run(r.body, r.name, r.args);
    if (!reply.ok()) return err(std::string(r.name) + ": " + reply.error());
    if (r.body != &get_cron_job_history && r.body != &get_cron_stats && reply->find("keep") == std::string::npos)
      return err(std::string(r.name) + " without the stored job: " + *reply);
    return {};
  };
  for (const Place& place : places) {
    SCOPED_TRACE(place.name);
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir);
    home_.write("cron/jobs.json", kGatewayStore);
    // Open enough for an unprivileged reader to reach the store.
    for (const std::string& d : {home_.path(), home_.gateway_home(), dir}) ::chmod(d.c_str(), 0755);
    ::chmod(store_path().c_str(), 0644);
    place.make();
    if (place.unprivileged) {
      EXPECT_TRUE(testing::holds_without_privileges([&] {
        for (const Read& r : reads)
          if (!reads_well(r)) return false;
        return true;
      })) << "a read failed or missed the stored job";
    } else {
      for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        const auto read = reads_well(r);
        EXPECT_TRUE(read.ok()) << read.error();
      }
    }
    EXPECT_EQ(std::filesystem::exists(lock), place.lock_file_after);
    ::chmod(dir.c_str(), 0700);
  }
}

// An export is a backup: each job as stored, the gateway's keys included,
// and importing it keeps them.
TEST_F(CronStoreEdit, ExportAndImportKeepTheGatewaysKeys) {
  home_.write("cron/jobs.json", kGatewayStore);
  const json original = json::parse(kGatewayStore);
  const auto exported = run(export_cron_jobs, "export_cron_jobs", json::object());
  ASSERT_TRUE(exported.ok()) << exported.error();
  const json jobs = json::parse(json::parse(*exported).get<std::string>());
  ASSERT_TRUE(jobs.is_array());
  ASSERT_EQ(jobs.size(), 2u);
  std::filesystem::remove(store_path());
  ASSERT_TRUE(run(import_cron_jobs, "import_cron_jobs", {{"jobsJson", jobs.dump()}}).ok());
  const json imported = stored();
  for (const char* pointer : kUnknownPointers) {
    const std::string in_job(pointer);
    if (!in_job.starts_with("/jobs/")) continue;  // the store's own top level is not a job's
    SCOPED_TRACE(pointer);
    const json::json_pointer at(pointer);
    const json::json_pointer in_export(in_job.substr(5));
    ASSERT_TRUE(jobs.contains(in_export));
    EXPECT_EQ(jobs[in_export], original[at]);
    ASSERT_TRUE(imported.contains(at));
    EXPECT_EQ(imported[at], original[at]);
  }
  EXPECT_EQ(jobs[1]["xOther"], 7);
  EXPECT_EQ(imported["jobs"][1]["xOther"], 7);
}

// Numbers the program does not change are written back as the gateway wrote
// them, whatever their form.
TEST_F(CronStoreEdit, KeptNumbersKeepTheirText) {
  const char* const lexemes[] = {
      "18446744073709551616", "123456789012345678901234567890", "-9223372036854775809", "-0", "1E5", "1e5",
      "1.50", "0.1e1", "1.0e+2", "3.14159265358979323846264338327950288", "2.5E-10", "0.000001", "1e-400",
      "-0.0", "1.5", "42", "1e300",
  };
  for (const char* lexeme : lexemes) {
    SCOPED_TRACE(lexeme);
    const std::string n(lexeme);
    const std::string store = R"({
  "version": 1,
  "gatewayTop": )" + n + R"(,
  "jobs": [
    {
      "id": "keep",
      "name": "k",
      "schedule": {"kind": "every", "everyMs": 60000, "xSchedule": )" + n + R"(},
      "payload": {"kind": "systemEvent", "text": "t", "xPayload": {"deep": [)" + n + R"(]}},
      "state": {"xState": )" + n + R"(},
      "createdAtMs": 1,
      "updatedAtMs": 1,
      "xJob": )" + n + R"(
    },
    {
      "id": "other",
      "name": "o",
      "schedule": {"kind": "every", "everyMs": 60000},
      "payload": {"kind": "systemEvent", "text": "t"},
      "createdAtMs": 1,
      "updatedAtMs": 1
    }
  ]
})";
    home_.write("cron/jobs.json", store);
    ASSERT_TRUE(run(toggle_cron_job, "toggle_cron_job", {{"jobId", "other"}, {"enabled", false}}).ok());
    const std::string after = read_text(store_path());
    for (const std::string key : {"gatewayTop", "xSchedule", "xState", "xJob"}) {
      SCOPED_TRACE(key);
      const std::string member = "\"" + key + "\": " + n;
      EXPECT_TRUE(after.find(member + ",") != std::string::npos || after.find(member + "\n") != std::string::npos)
          << after;
    }
    EXPECT_NE(after.find("\n            " + n + "\n"), std::string::npos) << after;
  }
}

// Previews of the next runs in the zone the job will carry.
TEST(CronValidationZone, NextRunsInTheGivenZone) {
  const uint64_t now = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
  constexpr uint64_t kHour = 3'600'000, kDay = 24 * kHour;
  struct Case {
    const char* name;
    std::optional<std::string> tz;
    bool valid;
    std::vector<uint64_t> first_two;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"no zone: UTC as before", std::nullopt, true, {now + 9 * kHour, now + kDay + 9 * kHour}, {}},
      {"empty zone: UTC", "", true, {now + 9 * kHour, now + kDay + 9 * kHour}, {}},
      {"UTC+8", "Asia/Shanghai", true, {now + 1 * kHour, now + kDay + 1 * kHour}, {}},
      {"UTC-5 in winter", "America/New_York", true, {now + 14 * kHour, now + kDay + 14 * kHour}, {}},
      {"unknown zone", "Mars/Olympus", false, {}, "无效的时区: Mars/Olympus"},
      {"a path is no zone", "../../etc/passwd", false, {}, "无效的时区: ../../etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CronValidation v = validate_expression("0 0 9 * * *", now, c.tz);
    EXPECT_EQ(v.valid, c.valid);
    EXPECT_EQ(v.error, c.error);
    if (c.valid) {
      ASSERT_EQ(v.next_runs.size(), 5u);
      EXPECT_EQ(std::vector<uint64_t>(v.next_runs.begin(), v.next_runs.begin() + 2), c.first_two);
      EXPECT_EQ(v.description, std::optional<std::string>("9 点"));
    } else {
      EXPECT_TRUE(v.next_runs.empty());
    }
  }
}

TEST(CronValidationZone, CommandTakesTheZone) {
  struct Case {
    json args;
    bool ok;
    std::string part;
  };
  const Case cases[] = {
      {{{"expr", "0 0 9 * * *"}, {"tz", "Asia/Shanghai"}}, true, "\"valid\":true"},
      {{{"expr", "0 0 9 * * *"}, {"tz", nullptr}}, true, "\"valid\":true"},
      {{{"expr", "0 0 9 * * *"}, {"tz", "Nowhere"}}, true, "无效的时区: Nowhere"},
      {{{"expr", "0 0 9 * * *"}, {"tz", 5}}, false, "tz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = validate_cron_expression(command::Args("validate_cron_expression", c.args));
    ASSERT_EQ(reply.ok(), c.ok);
    EXPECT_NE((c.ok ? *reply : reply.error()).find(c.part), std::string::npos) << (c.ok ? *reply : reply.error());
  }
}

}  // namespace
}  // namespace marlune::cron
