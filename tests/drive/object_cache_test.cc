#include "drive/object_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace {

using drive::CacheEntry;
using drive::ObjectCache;

std::string Bytes(size_t size, char fill) { return std::string(size, fill); }

std::string ReadAll(CacheEntry* entry, uint64_t at, uint64_t end) {
  std::string out(end - at, '\0');
  uint64_t count = 0;
  EXPECT_EQ(0, entry->ReadRun(at, end, out.data(), &count));
  out.resize(count);
  return out;
}

TEST(ObjectCacheTest, KeepsRangesOfEachVersionApart) {
  ObjectCache cache(testing_env::MakeTempDir("cache"), 1 << 20);
  ASSERT_EQ(0, cache.Open());
  auto v1 = cache.Get("a/b.txt", "\"v1\"");
  auto v2 = cache.Get("a/b.txt", "\"v2\"");
  EXPECT_NE(v1.get(), v2.get());
  EXPECT_EQ(v1.get(), cache.Get("a/b.txt", "\"v1\"").get());

  ASSERT_EQ(0, v1->Write(100, "hello", 5));
  ASSERT_EQ(0, v1->Write(200, "world", 5));
  EXPECT_EQ("hello", ReadAll(v1.get(), 100, 300));  // Up to the gap.
  EXPECT_EQ("", ReadAll(v1.get(), 105, 300));       // A missing byte: nothing.
  EXPECT_EQ("llo", ReadAll(v1.get(), 102, 300));
  EXPECT_EQ("wor", ReadAll(v1.get(), 200, 203));
  EXPECT_EQ("", ReadAll(v2.get(), 100, 300));  // The other version has nothing.
  EXPECT_EQ(10u, cache.Used());
  // Writing bytes that are there counts them once.
  ASSERT_EQ(0, v1->Write(100, "hello", 5));
  EXPECT_EQ(10u, cache.Used());
}

TEST(ObjectCacheTest, EvictsTheLeastRecentlyUsedToMakeRoom) {
  const std::string folder = testing_env::MakeTempDir("cache");
  ObjectCache cache(folder, 3000);
  ASSERT_EQ(0, cache.Open());
  auto a = cache.Get("a", "1");
  auto b = cache.Get("b", "1");
  auto c = cache.Get("c", "1");
  ASSERT_EQ(0, a->Write(0, Bytes(1000, 'a').data(), 1000));
  ASSERT_EQ(0, b->Write(0, Bytes(1000, 'b').data(), 1000));
  ASSERT_EQ(0, c->Write(0, Bytes(1000, 'c').data(), 1000));
  // a is read again: b is now the least recently used.
  EXPECT_EQ(Bytes(10, 'a'), ReadAll(a.get(), 0, 10));
  auto d = cache.Get("d", "1");
  ASSERT_EQ(0, d->Write(0, Bytes(1000, 'd').data(), 1000));
  EXPECT_EQ(3000u, cache.Used());
  EXPECT_EQ(0u, b->Bytes());
  EXPECT_EQ("", ReadAll(b.get(), 0, 10));  // Missing, never zeros.
  EXPECT_EQ(1000u, a->Bytes());
  EXPECT_EQ(1000u, c->Bytes());
  EXPECT_EQ(Bytes(1000, 'd'), ReadAll(d.get(), 0, 1000));
  // More than the whole cache cannot be kept.
  EXPECT_EQ(ENOSPC, d->Write(0, Bytes(3001, 'x').data(), 3001));
  EXPECT_LE(cache.Used(), 3000u);
}

// An earlier run's objects go; a file the cache did not make stays (a cache
// folder given by mistake loses nothing of its own).
TEST(ObjectCacheTest, OpenEmptiesWhatAnEarlierRunLeft) {
  const std::string folder = testing_env::MakeTempDir("cache");
  {
    ObjectCache cache(folder, 1 << 20);
    ASSERT_EQ(0, cache.Open());
    ASSERT_EQ(0, cache.Get("k", "v")->Write(0, "x", 1));
  }
  testing_env::WriteFile(folder + "/objects/" + std::string(64, 'a'), "old");
  testing_env::WriteFile(folder + "/objects/notes.txt", "the user's");
  ObjectCache cache(folder, 1 << 20);
  ASSERT_EQ(0, cache.Open());
  std::string listing;
  ASSERT_EQ(0, testing_env::RunCommand("ls -A '" + folder + "/objects'", &listing));
  EXPECT_EQ("notes.txt\n", listing);
}

// Readers never see bytes of a range that eviction dropped meanwhile.
TEST(ObjectCacheTest, ConcurrentWritesReadsAndEvictions) {
  ObjectCache cache(testing_env::MakeTempDir("cache"), 64 * 1024);
  ASSERT_EQ(0, cache.Open());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      const char fill = static_cast<char>('a' + t);
      const std::string chunk(4096, fill);
      auto entry = cache.Get("key" + std::to_string(t), "v");
      for (int i = 0; i < 200; ++i) {
        const uint64_t at = static_cast<uint64_t>(i % 16) * 4096;
        ASSERT_EQ(0, entry->Write(at, chunk.data(), chunk.size()));
        std::string out(4096, '\0');
        uint64_t count = 0;
        ASSERT_EQ(0, entry->ReadRun(at, at + 4096, out.data(), &count));
        ASSERT_EQ(std::string(count, fill), out.substr(0, count));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.Used(), 64u * 1024);
}

}  // namespace
