#include "support/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class MappedFileTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("velmora-mapped-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    fs::path dir;
};

TEST_F(MappedFileTest, MapsRegularFilesOnly) {
    std::string bytes(3 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 >> 3);
    auto file = support::MappedFile::open(write("data", bytes));
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->bytes() == bytes);
    EXPECT_TRUE(file->intact());

    auto empty = support::MappedFile::open(write("empty", ""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes().empty());
    EXPECT_TRUE(empty->intact());

    for (const std::string& bad : {(dir / "missing").string(), dir.string()}) {
        std::string error;
        EXPECT_FALSE(support::MappedFile::open(bad, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

// Another program cuts the file short while it is mapped: the lost bytes read
// as zeros instead of ending the process, and the mapping says it is not intact.
TEST_F(MappedFileTest, FileCutShortWhileMappedReadsZerosAndIsNotIntact) {
    const std::string path = write("cut", std::string((1 << 20) + 100, 'a'));
    auto file = support::MappedFile::open(path);
    ASSERT_TRUE(file);
    const std::string_view bytes = file->bytes();
    fs::resize_file(path, 4096);
    EXPECT_EQ(bytes[0], 'a');
    EXPECT_EQ(bytes[512 * 1024], '\0');
    EXPECT_EQ(bytes.back(), '\0');
    EXPECT_FALSE(file->intact());

    // A mapping made afterwards is not marked by the earlier cut.
    auto again = support::MappedFile::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes(), std::string(4096, 'a'));
    EXPECT_TRUE(again->intact());
}

// A bus error outside the mapped files still ends the process as before.
TEST_F(MappedFileTest, OtherBusErrorsStillEndTheProcess) {
    const std::string path = write("plain", std::string(1 << 16, 'b'));
    ASSERT_TRUE(support::MappedFile::open(path));  // the handler is in place
    EXPECT_EXIT(
        {
            const int fd = ::open(path.c_str(), O_RDONLY);
            auto* p = static_cast<volatile const char*>(mmap(nullptr, 1 << 16, PROT_READ, MAP_SHARED, fd, 0));
            if (::truncate(path.c_str(), 0) != 0) _exit(3);
            const char c = p[1 << 15];
            _exit(c == 'b' ? 1 : 2);
        },
        testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
