// The data directory of a gateway whose providers are all one fake
// upstream, with one entry per kind of client: the configuration file and the
// entry store, written before the gateway starts. Shared by the process tests
// and the runner of the client-library tests.
#pragma once

#include "fakes/entry_rows.h"
#include "stats/connection.h"
#include "stats/entry.h"
#include "stats/entry_store.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace lumaro::proxytest {

namespace fs = std::filesystem;

inline constexpr const char* KEY_ANTH = "lu-anth-000000000001";
inline constexpr const char* KEY_CHAT = "lu-chat-000000000002";
inline constexpr const char* KEY_DS = "lu-ds-000000000003";
inline constexpr const char* KEY_MAIN = "lu-main-000000000004";
inline constexpr const char* KEY_PAUSED = "lu-paused-000000000005";
inline constexpr const char* KEY_DISABLED = "lu-disabled-000000000006";
inline constexpr const char* KEY_OPENAI = "lu-openai-000000000007";
// Entries of Chat Completions and Responses clients.
inline constexpr const char* KEY_OA_CHAT = "lu-oa-chat-000000000008";
inline constexpr const char* KEY_OA_MAIN = "lu-oa-main-000000000009";
inline constexpr const char* KEY_OA_BOTH = "lu-oa-both-000000000010";
inline constexpr const char* KEY_OA_PAUSED = "lu-oa-paused-000000000011";
inline constexpr const char* KEY_RESP = "lu-resp-000000000012";
// Entries allowed one successful call.
inline constexpr const char* KEY_OA_QUOTA = "lu-oa-quota-000000000013";
inline constexpr const char* KEY_RESP_QUOTA = "lu-resp-quota-000000000014";
// A Responses client of the Chat-only provider: its requests are converted.
inline constexpr const char* KEY_RESP_CHAT = "lu-resp-chat-000000000015";
// A Messages entry of the flash tier: the default flash model, which only the
// volcano section serves.
inline constexpr const char* KEY_FLASH = "lu-flash-000000000016";

// An entry that sends every request to one provider's model.
inline stats::Entry seed_entry(std::string id, std::string key, std::string provider, std::string model,
                               std::string status = "active", std::string protocol = "anthropic",
                               std::int64_t call_limit = -1) {
  stats::Entry e = fakes::entry_row(id, std::move(key), std::move(protocol));
  e.routing_policy = "specific_model";
  e.routing_provider = provider;
  e.routing_model = model;
  e.status = status;
  if (call_limit >= 0) {
    e.quota_type = "calls";
    e.quota_call_limit = call_limit;
  }
  return e;
}

// Providers all served by the fake upstream at `upstream_url`, and one entry
// per case; `extra_yaml` is appended to the configuration. Without the
// default provider (the volcano section) a model that no provider lists is
// served by nobody.
inline void seed_gateway(const std::filesystem::path& data, const std::string& upstream_url,
                         const std::string& extra_yaml = {}, bool default_provider = true) {
  const std::string& u = upstream_url;
  std::ofstream(data / "user_config.yaml")
      << (default_provider ? "volcano: {anthropic_url: '" + u + "', api_key: 'k-volcano'}\n" : std::string())
      << "providers:\n"
      << "  anth: {anthropic_url: '" << u << "', api_key: 'k-anth', models: [m-anth, m-main]}\n"
      << "  chat: {openai_url: '" << u << "', api_key: 'k-chat', models: [m-chat]}\n"
      << "  deepseek: {anthropic_url: '" << u << "', api_key: 'k-ds', models: [m-ds]}\n"
      << "  back: {openai_url: '" << u << "', api_key: 'k-back', models: [m-backup]}\n"
      << "  both: {anthropic_url: '" << u << "', openai_url: '" << u << "', api_key: 'k-both', models: [m-both]}\n"
      << "  resp: {openai_url: '" << u << "', responses_url: '" << u << "', api_key: 'k-resp', models: [m-resp]}\n"
      << "models: {pro: m-main, pro_provider: anth, pro_backups: [{provider: back, model: m-backup}]}\n"
      << extra_yaml;
  {
    fs::path db_path = data / "stats.db";
    auto db = std::make_shared<stats::Connection>(db_path, stats::open_database_blocking(db_path));
    stats::EntryStore store(db);
    store.init_table_blocking();
    auto add = [&](auto&&... fields) { store.create_blocking(seed_entry(fields...)); };
    add("e-anth", KEY_ANTH, "anth", "m-anth");
    add("e-chat", KEY_CHAT, "chat", "m-chat");
    add("e-ds", KEY_DS, "deepseek", "m-ds");
    add("e-main", KEY_MAIN, "anth", "m-main");
    add("e-paused", KEY_PAUSED, "anth", "m-anth", "paused");
    add("e-disabled", KEY_DISABLED, "anth", "m-anth", "disabled");
    add("e-openai", KEY_OPENAI, "anth", "m-anth", "active", "openai");
    add("e-oa-chat", KEY_OA_CHAT, "chat", "m-chat", "active", "openai");
    add("e-oa-main", KEY_OA_MAIN, "anth", "m-main", "active", "openai");
    add("e-oa-both", KEY_OA_BOTH, "both", "m-both", "active", "openai");
    add("e-oa-paused", KEY_OA_PAUSED, "chat", "m-chat", "paused", "openai");
    add("e-resp", KEY_RESP, "resp", "m-resp", "active", "responses");
    add("e-oa-quota", KEY_OA_QUOTA, "anth", "m-anth", "active", "openai", 1);
    add("e-resp-quota", KEY_RESP_QUOTA, "resp", "m-resp", "active", "responses", 1);
    add("e-resp-chat", KEY_RESP_CHAT, "chat", "m-chat", "active", "responses");
    auto flash = seed_entry("e-flash", KEY_FLASH, "", "");
    flash.routing_policy = "flash_only";
    store.create_blocking(flash);
  }
}

}  // namespace lumaro::proxytest
