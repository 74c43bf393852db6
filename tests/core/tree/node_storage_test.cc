#include "core/tree/slab_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/text/encoding_utils.h"
#include "core/tree/file_tree.h"

namespace {

using tree_internal::SlabPool;

struct Block {
  unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char fill = 0;
};

Block Take(size_t size, unsigned char fill) {
  auto* data = static_cast<unsigned char*>(SlabPool::Allocate(size));
  std::memset(data, fill, size);
  return {data, size, fill};
}

bool Intact(const Block& block) {
  return std::all_of(block.data, block.data + block.size,
                     [&](unsigned char byte) { return byte == block.fill; });
}

// Blocks of every size the slabs hold and of some beyond, several slabs of
// each size: every block keeps its bytes while others are freed and taken
// again around it, and sizes that are a multiple of 8 are aligned to 8.
TEST(SlabPoolTest, BlocksKeepTheirBytesWhileOthersComeAndGo) {
  std::mt19937 random(3);
  std::vector<Block> blocks;
  for (size_t size = 1; size <= SlabPool::kMaxBlockSize + 40; ++size) {
    const size_t count = 4096 / size + 40;
    for (size_t i = 0; i < count; ++i) {
      blocks.push_back(Take(size, static_cast<unsigned char>(random())));
      if (size % 8 == 0) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks.back().data) % 8, 0u) << size;
      }
    }
  }
  std::shuffle(blocks.begin(), blocks.end(), random);
  const size_t half = blocks.size() / 2;
  for (size_t i = 0; i < half; ++i) {
    ASSERT_TRUE(Intact(blocks[i])) << blocks[i].size;
    SlabPool::Free(blocks[i].data, blocks[i].size);
  }
  for (size_t i = 0; i < half; ++i) {
    blocks[i] = Take(blocks[i].size, static_cast<unsigned char>(random()));
  }
  for (const Block& block : blocks) ASSERT_TRUE(Intact(block)) << block.size;
  for (const Block& block : blocks) SlabPool::Free(block.data, block.size);
}

// Trees of different owners take and free blocks on their own threads, and a
// node may die on another thread than the one that made it.
TEST(SlabPoolTest, ThreadsShareTheSlabs) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::atomic<int> damaged{0};
  std::vector<std::vector<Block>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made, &damaged] {
      std::mt19937 random(t);
      std::vector<Block> mine;
      for (int round = 0; round < kRounds; ++round) {
        mine.push_back(Take(1 + random() % 200, static_cast<unsigned char>(random())));
        if (random() % 3 == 0) {
          const size_t i = random() % mine.size();
          if (!Intact(mine[i])) ++damaged;
          SlabPool::Free(mine[i].data, mine[i].size);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      made[t] = std::move(mine);
    });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, &damaged, of = (t + 1) % kThreads] {
      for (const Block& block : made[of]) {
        if (!Intact(block)) ++damaged;
        SlabPool::Free(block.data, block.size);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(damaged.load(), 0);
}

// Names with and without a lowercase form, lowercase forms of another length
// than the name, names on both sides of the one-byte head's limit and of what
// fits in a file node's own block: each reads back as it was given to
// CreateFile and to a rename, and is found by its lowercase form.
TEST(NodeNameTest, NamesReadBackWhateverTheirLength) {
  const std::string kelvin = "\xE2\x84\xAA";  // KELVIN SIGN, lowercased to "k"
  const std::vector<std::string> names = {
      "a",
      "Ab",
      kelvin + "elvin",
      std::string(126, 'a'),
      std::string(126, 'A'),
      std::string(127, 'a'),
      std::string(127, 'B'),
      std::string(125, 'c') + kelvin,
      std::string(300, 'D'),
      std::string(300, 'e'),
      std::string(tree_internal::NodeName::kMaxLength, 'F'),
      "last",
  };
  auto renamed = FolderNode::MakeRoot();
  // One folder per created name: a case-insensitive lookup prefers a sibling
  // already in lowercase.
  std::vector<UniqueNodePtr<FolderNode>> created;
  ChildIter<FileNode> it;
  ASSERT_TRUE(renamed->CreateFile("first", &it, 1, SomeHash(), 0, 0, false, false));
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    ASSERT_TRUE(renamed->RenameFile(&it, std::string(name))) << i;
    ChildIter<FileNode> made;
    created.push_back(FolderNode::MakeRoot());
    ASSERT_TRUE(
        created.back()->CreateFile(std::string(name), &made, 1, SomeHash(), 0, 0, false, false));
    std::string lowercase;
    bool already = false;
    ASSERT_TRUE(LowercaseIfNeeded(name, &lowercase, &already));
    if (already) lowercase = name;
    if (name.find(kelvin) != std::string::npos) {
      EXPECT_NE(lowercase.size(), name.size());
    }
    for (auto [folder, file] :
         {std::pair(renamed.get(), it.node), std::pair(created.back().get(), made.node)}) {
      EXPECT_EQ(file->GetName(), name) << i;
      EXPECT_EQ(file->GetNameLowercase(), lowercase) << i;
      EXPECT_EQ(file->NameIsLowercase(), lowercase == name) << i;
      EXPECT_EQ(folder->GetFile(name, false), file) << i;
      EXPECT_EQ(folder->GetFile(lowercase, true), file) << i;
    }
  }
  EXPECT_TRUE(renamed->ValidateIndices());
}

}  // namespace
