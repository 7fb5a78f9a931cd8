// A fresh database in a temporary folder, a fixed clock and a second raw connection for
// steering the file from outside.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "store/store.h"
#include "support/test.h"

namespace tavilon {

// A plain connection of the test's own, outside the Store.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path,
                         int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, flags, nullptr), SQLITE_OK);
  }
  ~RawConnection() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  int64_t count(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  std::string db_path() const { return (folder_.path() / "tavilon.db").string(); }

  StoreOptions options(std::chrono::milliseconds busy_timeout = kBusyTimeout) {
    return StoreOptions{busy_timeout, [this] { return now_; }};
  }

  std::unique_ptr<Store> open_store(std::chrono::milliseconds busy_timeout = kBusyTimeout) {
    auto store = Store::open(db_path(), options(busy_timeout));
    EXPECT_TRUE(store.ok()) << store.error();
    if (!store.ok()) return nullptr;
    const auto schema = (*store)->run_schema();
    EXPECT_TRUE(schema.ok()) << schema.error();
    return std::move(*store);
  }

  test::TempDir folder_;
  int64_t now_ = 1'700'000'000'000;
  // Another program's connection, when a test makes one.
  std::optional<RawConnection> holder;
};

}  // namespace tavilon
