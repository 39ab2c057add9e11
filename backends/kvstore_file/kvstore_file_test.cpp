/*
 * Tests the file store against a real temporary directory, and the memory store briefly at the
 * end. To prove that something reached the disk, a test opens a second store on the same path,
 * since the first would answer from its own map. Messages are collected in logged, so the tests
 * can also check how many problems were reported.
 */
#include "backends/kvstore_file/kvstore_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace salvo {
namespace {

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "salvo-kv-test-XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real directory name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/prefs";
  }
  void TearDown() override {
    std::remove(path.c_str());
    std::remove((path + ".tmp").c_str());
    // rmdir removes only an empty directory, so both files have to go first.
    rmdir(dir.c_str());
  }
  FileKeyValueStore::LogFn Logger() {
    return [this](bool is_error, const std::string& m) { logged.push_back((is_error ? "error: " : "info: ") + m); };
  }
  std::string Contents() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir, path;
  std::vector<std::string> logged;
};

TEST_F(FileStoreTest, ValuesSurviveAReopenAndDeleteAllErasesEverything) {
  {
    FileKeyValueStore store(path, Logger());
    EXPECT_TRUE(store.All().empty());
    store.SetInt("Zorluk", 1);
    store.SetInt("Kimim", -7);
    store.SetInt("Zorluk", 0);
    EXPECT_EQ(store.GetInt("Zorluk"), 0);
    EXPECT_EQ(store.GetInt("missing"), std::nullopt);
  }
  // The map sorts its keys, so Kimim comes before Zorluk whatever the order of the calls, and the
  // overwritten Zorluk appears once.
  EXPECT_EQ(Contents(), "salvo-kv 1\n-7 Kimim\n0 Zorluk\n");
  EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1) << "the temporary file is renamed into place";
  FileKeyValueStore again(path, Logger());
  EXPECT_EQ(again.All(), (std::map<std::string, int>{{"Kimim", -7}, {"Zorluk", 0}}));
  again.DeleteAll();
  EXPECT_TRUE(FileKeyValueStore(path, Logger()).All().empty());
  EXPECT_TRUE(logged.empty());
}

TEST_F(FileStoreTest, AnUnreadableOrCorruptFileIsLoggedAndTreatedAsEmpty) {
  // Each case pairs the file's content with the start of the expected reason. The blank header
  // case stops before any line is read; 99999999999 does not fit an int; "5" has no key.
  const std::pair<const char*, const char*> cases[] = {
      {"", "it is empty"},
      {"garbage\n1 a\n", "it does not start with"},
      {"salvo-kv 1\n1 a\nnot a number\n", "line 3 is not"},
      {"salvo-kv 1\n99999999999 a\n", "line 2 is not"},
      {"salvo-kv 1\n5\n", "line 2 is not"},
  };
  for (auto& [content, problem] : cases) {
    SCOPED_TRACE(content);
    logged.clear();
    std::ofstream(path, std::ios::trunc) << content;
    FileKeyValueStore store(path, Logger());
    EXPECT_TRUE(store.All().empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("error: key-value store " + path + " is corrupt (" + problem), std::string::npos)
        << logged[0];
    // It stays usable: the next write replaces the bad file.
    store.SetInt("x", 3);
    EXPECT_EQ(FileKeyValueStore(path, Logger()).GetInt("x"), 3);
  }
}

TEST_F(FileStoreTest, AFailedWriteIsLoggedAndKeepsTheValueForThisRun) {
  FileKeyValueStore store(path, Logger());
  store.SetInt("a", 1);
  // A directory where the temporary file goes: the write fails, even for root.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0755), 0);
  // Opening a directory for writing fails, so Save returns before the rename and the file with a =
  // 1 is not touched.
  store.SetInt("b", 2);
  rmdir((path + ".tmp").c_str());
  EXPECT_EQ(store.GetInt("b"), 2);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cannot write"), std::string::npos) << logged[0];
  // A fresh store sees only what was saved: b lived in the first store's map alone.
  EXPECT_EQ(FileKeyValueStore(path, Logger()).All(), (std::map<std::string, int>{{"a", 1}}))
      << "the old file is whole";
}

TEST_F(FileStoreTest, KeysThatWouldBreakTheFileAreRefused) {
  FileKeyValueStore store(path, Logger());
  store.SetInt("two\nlines", 1);
  store.SetInt("", 1);
  EXPECT_TRUE(store.All().empty());
  EXPECT_EQ(logged.size(), 2u);
  // A blank in a key is fine, because the line "4 with blank" is split at its first blank only.
  store.SetInt("with blank", 4);
  EXPECT_EQ(FileKeyValueStore(path, Logger()).GetInt("with blank"), 4);
}

TEST(MemoryStore, StoresAndErases) {
  MemoryKeyValueStore store;
  store.SetInt("Zorluk", 1);
  EXPECT_EQ(store.GetInt("Zorluk"), 1);
  store.DeleteAll();
  EXPECT_EQ(store.GetInt("Zorluk"), std::nullopt);
}

}  // namespace
}  // namespace salvo
