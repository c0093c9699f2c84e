#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "reader/spare_storage.hpp"
#include "reader/table.hpp"

namespace quorval {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether the whole range is mapped: mincore fails with ENOMEM on any unmapped page.
bool mapped(const void* start, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency((bytes + page - 1) / page);
  if (::mincore(const_cast<void*>(start), bytes, residency.data()) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

// Storage for `bytes` of floats, every page of it written.
FloatStorage written_storage(std::size_t bytes) {
  FloatStorage storage;
  storage.resize(bytes / sizeof(float));
  for (std::size_t i = 0; i < storage.size(); i += 1024) storage[i] = static_cast<float>(i);
  return storage;
}

class TableStorage : public ::testing::Test {
 protected:
  void SetUp() override { release_spare_storage(); }
  void TearDown() override { release_spare_storage(); }
};

TEST_F(TableStorage, StorageGivenBackIsTakenByTheNextTableCutToItsLength) {
  const float* given_back = nullptr;
  {
    const FloatStorage larger = written_storage(12 * kMiB);
    given_back = larger.data();
  }
  ASSERT_TRUE(mapped(given_back, 12 * kMiB));
  FloatStorage next = written_storage(5 * kMiB);
  EXPECT_EQ(next.data(), given_back);
  // Taken in huge pages: what lies beyond the next table's 6 MiB went back to the system.
  EXPECT_TRUE(mapped(given_back, 6 * kMiB));
  EXPECT_FALSE(mapped(given_back + 6 * kMiB / sizeof(float), 6 * kMiB));
  // Nothing is kept that a table still holds: the one after gets storage of its own.
  const FloatStorage other = written_storage(5 * kMiB);
  EXPECT_NE(other.data(), next.data());
}

// The table of a file of a few megabytes, which an allocator that gives memory back soon would map
// afresh for every file, takes the storage of the one before it too, of either size.
TEST_F(TableStorage, TablesOfAFewMegabytesTakeTheStorageOfTheOneBefore) {
  const float* given_back = nullptr;
  {
    const FloatStorage earlier = written_storage(3 * kMiB / 2);
    given_back = earlier.data();
  }
  const FloatStorage larger = written_storage(7 * kMiB / 4);
  EXPECT_EQ(larger.data(), given_back);
}

TEST_F(TableStorage, KeptStorageStaysWithinItsBoundTheOldestGoingFirst) {
  constexpr std::size_t kEach = 4 * kMiB;
  constexpr std::size_t kKept = kMaxSpareStorageBytes / kEach;
  std::vector<const float*> released;
  {
    std::vector<FloatStorage> tables;
    for (std::size_t i = 0; i < kKept + 3; ++i) tables.push_back(written_storage(kEach));
    for (const FloatStorage& table : tables) released.push_back(table.data());
  }
  for (std::size_t i = 0; i < released.size(); ++i) {
    EXPECT_EQ(mapped(released[i], kEach), i >= 3) << i;
  }
  // Storage beyond the bound by itself is never kept.
  const float* alone = nullptr;
  {
    const FloatStorage large = written_storage(kMaxSpareStorageBytes + 2 * kMiB);
    alone = large.data();
  }
  EXPECT_FALSE(mapped(alone, kMiB));
  release_spare_storage();
  for (const float* storage : released) EXPECT_FALSE(mapped(storage, kEach));
}

#ifdef __SANITIZE_ADDRESS__
TEST_F(TableStorage, KeptStorageUsedAfterItsReleaseIsReported) {
  float* given_back = nullptr;
  {
    FloatStorage table = written_storage(4 * kMiB);
    given_back = table.data();
  }
  EXPECT_DEATH(given_back[5] = 1.0f, "use-after-poison");
}
#endif

}  // namespace
}  // namespace quorval
