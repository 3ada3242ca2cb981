#include "support/fs.h"
#include "support/thread_set.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/other_user.h"
#include "support/log.h"

namespace fs = std::filesystem;

namespace {

class FsTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("velmora-fs-" + std::to_string(::getpid()) + "-" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    static void write(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    static std::string read(const std::string& p) { return support::read_file(p).value_or("<missing>"); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static unsigned mode_of(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }
    static struct stat stat_of(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st;
    }
    static std::string attribute(const std::string& p, const char* name) {
        char value[256];
        const ssize_t n = ::getxattr(p.c_str(), name, value, sizeof value);
        return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
    }

    fs::path dir;
};

TEST_F(FsTest, ReadFileReturnsBytesOrError) {
    const std::string bytes("a\0b\xff\r\n", 6);
    write(path("bin"), bytes);
    EXPECT_EQ(support::read_file(path("bin")), bytes);

    for (const std::string& bad : {path("missing"), dir.string()}) {
        std::string error;
        EXPECT_FALSE(support::read_file(bad, &error)) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

// A large file is read by several threads in ranges of its bytes; every thread
// count gives the whole file. A file that tells no size is read whole as well.
TEST_F(FsTest, LargeFileReadsWholeOnAnyThreadCount) {
    std::string bytes((size_t(20) << 20) + 12345, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    write(path("big"), bytes);
    for (const char* threads : {"1", "2", "3", "8"}) {
        ::setenv("VELMORA_LOADER_THREADS", threads, 1);
        const auto got = support::read_file(path("big"));
        ::unsetenv("VELMORA_LOADER_THREADS");
        ASSERT_TRUE(got) << threads;
        EXPECT_EQ(got->size(), bytes.size()) << threads;
        EXPECT_TRUE(*got == bytes) << threads << " threads";
    }
    const auto status = support::read_file("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\nVmRSS:"), std::string::npos);
}

TEST_F(FsTest, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
    std::string error;
    ASSERT_TRUE(support::atomic_write_file(path("data.json"), "first", &error)) << error;
    ASSERT_TRUE(support::atomic_write_file(path("data.json"), std::string("sec\0ond", 7), &error)) << error;
    EXPECT_EQ(read(path("data.json")), std::string("sec\0ond", 7));
    ASSERT_TRUE(support::atomic_write_file(path("data.json"), "", &error)) << error;
    EXPECT_EQ(read(path("data.json")), "");
    EXPECT_EQ(entries(), std::vector<std::string>{"data.json"});
}

// A text in more pieces than one call of the writer takes, short and long,
// some empty, is written whole and in order.
TEST_F(FsTest, AtomicWriteOfManyPiecesWritesThemInOrder) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < 2500; ++i)
        texts.push_back(i % 500 == 7 ? std::string()
                                     : std::string(1 + i % 13 + (i % 1000 == 3 ? 5 << 20 : 0),
                                                   static_cast<char>('a' + i % 26)));
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string expected;
    for (const std::string& text : texts) expected += text;
    std::string error;
    ASSERT_TRUE(support::atomic_write_pieces(path("many.json"), pieces, &error)) << error;
    EXPECT_TRUE(read(path("many.json")) == expected);
    EXPECT_EQ(entries(), std::vector<std::string>{"many.json"});
}

TEST_F(FsTest, OwnerOnlyFileHasMode0600EvenWhenReplacingAWiderFile) {
    write(path("token.json"), "old");
    ::chmod(path("token.json").c_str(), 0644);
    ASSERT_TRUE(support::atomic_write_file(path("token.json"), "secret", nullptr, true));
    EXPECT_EQ(mode_of(path("token.json")), 0600u);
    ASSERT_TRUE(support::atomic_write_file(path("fresh.json"), "secret", nullptr, true));
    EXPECT_EQ(mode_of(path("fresh.json")), 0600u);
}

TEST_F(FsTest, ReplacingKeepsTheExistingMode) {
    write(path("shared.json"), "old");
    ::chmod(path("shared.json").c_str(), 0640);
    ASSERT_TRUE(support::atomic_write_file(path("shared.json"), "new"));
    EXPECT_EQ(mode_of(path("shared.json")), 0640u);
}

TEST_F(FsTest, FailedWriteReportsAndLeavesOldFileAndNoTemporary) {
    write(path("old.json"), "keep me");
    fs::create_directory(path("target-is-dir"));
    write(path("target-is-dir/inside"), "x");

    // Parent is a regular file: the temporary file cannot be created.
    std::string error;
    EXPECT_FALSE(support::atomic_write_file(path("old.json") + "/child.json", "data", &error));
    EXPECT_NE(error.find("child.json"), std::string::npos) << error;

    // Target is a non-empty folder: the temporary file is written but the rename fails.
    error.clear();
    EXPECT_FALSE(support::atomic_write_file(path("target-is-dir"), "data", &error));
    EXPECT_FALSE(error.empty());

    EXPECT_EQ(read(path("old.json")), "keep me");
    EXPECT_EQ(read(path("target-is-dir/inside")), "x");
    EXPECT_EQ(entries(), (std::vector<std::string>{"old.json", "target-is-dir"}));
}

// A replacement written first as a guess (the old text) keeps what the guess
// got right, whatever the text changes, wherever the writer of the guess had
// got to and wherever it was told to stop; given up, it leaves the old file
// and no temporary.
TEST_F(FsTest, GuessedWriteGivesTheTextWhateverTheGuessGotRight) {
    std::string guess((size_t(6) << 20) + 777, '\0');
    for (size_t i = 0; i < guess.size(); ++i)
        guess[i] = static_cast<char>('a' + (i * 2654435761u >> 13) % 26);
    const std::string_view g(guess);
    const size_t half = guess.size() / 2;
    const std::string changed = "<changed>";
    struct Case {
        const char* what;
        std::vector<std::string_view> pieces;  // into the guess where they stand for its bytes
        size_t until = std::string_view::npos;
    };
    const std::string copy_of_head(g.substr(0, 100));
    // More pieces than one call of the writer takes, some empty, one changed
    // past the first thousand.
    std::vector<std::string_view> many;
    const size_t step = guess.size() / 3000;
    for (size_t at = 0; at < guess.size(); at += step) {
        many.push_back(g.substr(at, step));
        if (many.size() % 700 == 0) many.push_back({});
        if (many.size() == 2000) many.push_back(changed);
    }
    const std::vector<Case> cases = {
        {"the guess itself", {g}},
        {"the guess in pieces, the first a copy", {copy_of_head, g.substr(100, half - 100), g.substr(half)}},
        {"changed at its end", {g.substr(0, guess.size() - 5), changed}},
        {"changed in its middle", {g.substr(0, half), changed, g.substr(half + 3)}},
        {"changed in its middle, told where", {g.substr(0, half), changed, g.substr(half + 3)}, half},
        {"told too early", {g.substr(0, half), changed}, 10},
        {"shorter", {g.substr(0, half)}},
        {"longer", {g, changed}},
        {"its bytes moved on", {g.substr(1), g.substr(0, 1)}},
        {"changed at its start", {changed, g}},
        {"empty", {}},
        {"in many pieces, changed past the first thousand", many},
    };
    // The guess written on a thread of its own, and on one of kept threads.
    support::ThreadSet kept;
    for (support::ThreadSet* on : {static_cast<support::ThreadSet*>(nullptr), &kept})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (on ? ", on a kept thread" : ""));
            write(path("store.json"), guess);
            ::chmod(path("store.json").c_str(), 0640);
            std::string expected;
            for (std::string_view piece : c.pieces) expected += piece;
            support::GuessedFileWrite write(path("store.json"), g, c.until, on);
            // The writer of the guess is well under way, or done.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pieces.size() % 2 ? 0 : 20));
            std::string error;
            ASSERT_TRUE(write.finish(c.pieces, &error)) << error;
            EXPECT_TRUE(read(path("store.json")) == expected);
            EXPECT_EQ(mode_of(path("store.json")), 0640u);
            EXPECT_EQ(entries(), std::vector<std::string>{"store.json"});
        }
    {
        SCOPED_TRACE("given up");
        write(path("store.json"), "old");
        { support::GuessedFileWrite given_up(path("store.json"), g); }
        EXPECT_EQ(read(path("store.json")), "old");
        EXPECT_EQ(entries(), std::vector<std::string>{"store.json"});
    }
    {
        SCOPED_TRACE("no temporary can be made");
        support::GuessedFileWrite failing(path("store.json") + "/child.json", g);
        std::string error;
        EXPECT_FALSE(failing.finish({g}, &error));
        EXPECT_NE(error.find("child.json"), std::string::npos) << error;
        EXPECT_EQ(entries(), std::vector<std::string>{"store.json"});
    }
}

TEST_F(FsTest, AtomicWriteInMissingFolderFails) {
    std::string error;
    EXPECT_FALSE(support::atomic_write_file(path("no/such/folder/f.json"), "data", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(path("no")));
}

// A save killed half-way (here by the file size limit) leaves its temporary
// file; the sweep removes it and leaves the saved file as it was.
TEST_F(FsTest, TemporaryFileOfAKilledSaveIsRemovedBySweep) {
    write(path("orvex_history.json"), "[]");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        rlimit small{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        support::atomic_write_file(path("orvex_history.json"), std::string(1 << 20, 'x'));
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save was expected to be cut short";
    ASSERT_EQ(entries().size(), 2u);

    support::LogCapture log;
    EXPECT_EQ(support::remove_stale_temp_files(dir.string()), 1u);
    EXPECT_EQ(entries(), std::vector<std::string>{"orvex_history.json"});
    EXPECT_EQ(read(path("orvex_history.json")), "[]");
    EXPECT_TRUE(log.contains(dir.string()));
}

TEST_F(FsTest, SweepRemovesOnlyOurTemporaryNames) {
    const std::vector<std::string> ours{".orvex_state.json.tmp-0123456789ab", ".a.tmp-ffffffffffff"};
    const std::vector<std::string> kept{
        "orvex_state.json",
        "x.tmp-0123456789ab",       // not hidden
        ".tmp-0123456789ab",        // no target name
        ".a.tmp-0123456789a",       // short tag
        ".a.tmp-0123456789abc",     // long tag
        ".a.tmp-0123456789AB",      // not our digits
        ".a.tmp_0123456789ab",      // other mark
        ".a.tmp-0123456789ab.bak",  // something else's
        "orvex_state.json.corrupt-20240101-120000",
    };
    for (const auto& name : ours) write(path(name), "partial");
    for (const auto& name : kept) write(path(name), "data");
    fs::create_directory(path(".folder.tmp-0123456789ab"));
    fs::create_directory(path("sub"));
    write(path("sub/.inner.tmp-0123456789ab"), "partial");
    fs::create_symlink(path("orvex_state.json"), path(".link.tmp-0123456789ab"));

    EXPECT_EQ(support::remove_stale_temp_files(dir.string()), ours.size());
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".folder.tmp-0123456789ab", ".link.tmp-0123456789ab", "sub"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    EXPECT_TRUE(fs::exists(path("sub/.inner.tmp-0123456789ab")));
    EXPECT_EQ(read(path("orvex_state.json")), "data");
}

TEST_F(FsTest, SweepWithMinimumAgeLeavesRecentTemporaryFiles) {
    const std::string fresh = path(".fresh.json.tmp-0123456789ab");
    const std::string old = path(".old.json.tmp-0123456789ab");
    write(fresh, "in progress");
    write(old, "left over");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));

    EXPECT_EQ(support::remove_stale_temp_files(dir.string(), std::chrono::hours(1)), 1u);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
}

TEST_F(FsTest, SweepOfMissingFolderRemovesNothing) {
    EXPECT_EQ(support::remove_stale_temp_files(path("no-such-folder")), 0u);
}

// ---- files of the user's own ---------------------------------------------------------

// Both ways of writing: an unnamed file linked in at the end, and a named
// temporary as on a file system without unnamed files.
class UserFileTest : public FsTest, public testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        FsTest::SetUp();
        support::set_user_file_faults_for_tests({.no_unnamed_files = GetParam()});
    }
    void TearDown() override {
        support::set_user_file_faults_for_tests({});
        FsTest::TearDown();
    }
};

// Each replace first removes what a killed save of that same file left, and
// nothing else: other files' temporaries, links, folders and names that only
// look alike stay.
TEST_P(UserFileTest, ReplaceRemovesOnlyTheStaleTemporariesOfItsOwnName) {
    write(path("notes.txt"), "old");
    const std::vector<std::string> stale{".notes.txt.tmp-0123456789ab", ".notes.txt.tmp-ffffffffffff"};
    const std::vector<std::string> kept{
        ".other.txt.tmp-0123456789ab",      // another file's
        ".notes.txt.tmp-0123456789a",       // short tag
        ".notes.txt.tmp-0123456789AB",      // not our digits
        ".notes.txt.tmp-0123456789ab.bak",  // something else's
        ".xnotes.txt.tmp-0123456789ab",     // another name that ends alike
        "notes.txt.tmp-0123456789ab",       // not hidden
    };
    for (const auto& name : stale) write(path(name), "partial");
    for (const auto& name : kept) write(path(name), "data");
    fs::create_directory(path(".notes.txt.tmp-aaaaaaaaaaaa"));
    fs::create_symlink(path("other.txt"), path(".notes.txt.tmp-bbbbbbbbbbbb"));

    std::string error;
    ASSERT_TRUE(support::replace_user_file(path("notes.txt"), "new", &error)) << error;
    EXPECT_EQ(read(path("notes.txt")), "new");
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(),
                    {".notes.txt.tmp-aaaaaaaaaaaa", ".notes.txt.tmp-bbbbbbbbbbbb", "notes.txt"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
}

// A link at the name is replaced by the file, never written through; the file
// takes the mode and time it is given, else the old file's mode.
TEST_P(UserFileTest, ReplaceTakesTheNameOfALinkAndGivesModeAndTime) {
    write(path("unrelated"), "not yours");
    ::chmod(path("unrelated").c_str(), 0600);
    fs::create_symlink(path("unrelated"), path("copy"));
    support::UserFileWrite how;
    how.mode = 0640;
    how.modified = timespec{1'000'000'000, 123'456'789};
    std::string error;
    ASSERT_TRUE(support::replace_user_file(path("copy"), "copied", &error, how)) << error;
    EXPECT_EQ(read(path("unrelated")), "not yours");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path("copy"))));
    EXPECT_EQ(read(path("copy")), "copied");
    struct stat st {};
    ASSERT_EQ(::stat(path("copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);

    ::chmod(path("copy").c_str(), 0604);
    ASSERT_TRUE(support::replace_user_file(path("copy"), "again", &error)) << error;
    EXPECT_EQ(mode_of(path("copy")), 0604u) << "the old file's mode is kept";
    EXPECT_EQ(entries(), (std::vector<std::string>{"copy", "unrelated"}));
}

// A full disk is named as such, at the first byte or half-way, and the old
// file stays with nothing beside it.
TEST_P(UserFileTest, AFullDiskIsNamedAndLeavesTheOldFile) {
    write(path("notes.txt"), "old text");
    struct Case {
        int err;
        size_t after;
        const char* reason;
    };
    for (const Case& c : {Case{ENOSPC, 0, "the disk is full"}, Case{ENOSPC, 5, "the disk is full"},
                          Case{EDQUOT, 5, "the disk is full (the disk quota is used up)"}}) {
        SCOPED_TRACE(c.reason + std::string(" after ") + std::to_string(c.after));
        support::set_user_file_faults_for_tests({c.err, c.after, GetParam()});
        std::string error;
        EXPECT_FALSE(support::replace_user_file(path("notes.txt"), "a longer new text", &error));
        EXPECT_EQ(error, "cannot write " + path("notes.txt") + ": write failed: " + c.reason);
        EXPECT_EQ(read(path("notes.txt")), "old text");
        EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});
    }
}

// Written as root over a file of another user's and group's, the new file
// keeps its owner, group, permissions (set-group-ID included, which a change
// of owner clears) and extended attributes, whether replaced or overwritten.
TEST_P(UserFileTest, TheNewFileKeepsOwnerGroupModeAndAttributes) {
    if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to give files away";
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "replace");
        const std::string p = path("shared.txt");
        write(p, "old text");
        ASSERT_EQ(::chown(p.c_str(), 12345, 12346), 0);
        ASSERT_EQ(::chmod(p.c_str(), 02750), 0);
        ASSERT_EQ(::setxattr(p.c_str(), "user.test", "kept", 4, 0), 0);
        const ino_t before = stat_of(p).st_ino;
        std::string error;
        ASSERT_TRUE(overwrite ? support::overwrite_user_file(p, "new text", &error)
                              : support::replace_user_file(p, "new text", &error))
            << error;
        EXPECT_EQ(read(p), "new text");
        const struct stat st = stat_of(p);
        EXPECT_NE(st.st_ino, before) << "replaced, not written in place";
        EXPECT_EQ(st.st_uid, 12345u);
        EXPECT_EQ(st.st_gid, 12346u);
        EXPECT_EQ(st.st_mode & 07777, 02750u);
        EXPECT_EQ(attribute(p, "user.test"), "kept");
        EXPECT_EQ(entries(), std::vector<std::string>{"shared.txt"});
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, UserFileTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "NamedTemporary" : "UnnamedFile"; });

// Read-only is a file the user may not write, or one whose permissions let
// nobody write it: root, who may write anything, leaves that one alone too.
TEST_F(FsTest, ReadOnlyIsAFileTheUserMayNotWriteOrOneMarkedSo) {
    if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to act as other users";
    struct Case {
        const char* what;
        uid_t owner;
        unsigned mode;
        bool as_nobody;
        bool read_only;
    };
    const Case cases[] = {
        {"root, a writable file", 0, 0644, false, false},
        {"root, a file without write permission", 0, 0444, false, true},
        {"root, another user's file without write permission", 12345, 0400, false, true},
        {"root, another user's file it may write", 12345, 0600, false, false},
        {"a user, another user's file", 12345, 0644, true, true},
        {"a user, another user's file that all may write", 12345, 0666, true, false},
        {"a user, an own file marked read-only", testkit::NOBODY, 0444, true, true},
        {"a user, an own file", testkit::NOBODY, 0644, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("file");
        write(p, "text");
        ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        if (c.as_nobody)
            EXPECT_TRUE(
                testkit::as_user(testkit::NOBODY, [&] { return support::is_read_only(p) == c.read_only; }));
        else
            EXPECT_EQ(support::is_read_only(p), c.read_only);
        fs::remove(p);
    }
    EXPECT_FALSE(support::is_read_only(path("missing")));
}

// An overwrite replaces the file where the new one keeps all the old one was;
// a file of another user's (for a user other than root) or one with a second
// name is written in place, so that its owner keeps it and every name shows
// the new text.
TEST_F(FsTest, OverwriteWritesInPlaceWhereAReplacementWouldLoseOwnerOrName) {
    if (!testkit::running_as_root()) GTEST_SKIP() << "needs root to act as other users";
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    struct Case {
        const char* what;
        uid_t owner;
        unsigned mode;
        bool second_name;
        bool as_nobody;
        bool in_place;
    };
    const Case cases[] = {
        {"a user, an own file", testkit::NOBODY, 0644, false, true, false},
        {"a user, another user's file", 12345, 0666, false, true, true},
        {"a user, an own file with a second name", testkit::NOBODY, 0644, true, true, true},
        {"root, another user's file", 12345, 0640, false, false, false},
        {"root, a file with a second name", 0, 0644, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = path("doc.txt"), other = path("other name.txt");
        write(p, "the old text, longer than the new");
        ASSERT_EQ(::chown(p.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
        if (c.second_name) fs::create_hard_link(p, other);
        const ino_t before = stat_of(p).st_ino;
        auto overwrite = [&] {
            std::string error;
            const bool ok = support::overwrite_user_file(p, "the new text", &error);
            if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
            return ok;
        };
        ASSERT_TRUE(c.as_nobody ? testkit::as_user(testkit::NOBODY, overwrite) : overwrite());
        EXPECT_EQ(read(p), "the new text");
        const struct stat st = stat_of(p);
        EXPECT_EQ(st.st_ino == before, c.in_place);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.second_name) {
            EXPECT_EQ(read(other), "the new text");
        }
        EXPECT_FALSE(support::in_place_write_cut_off(p));
        EXPECT_EQ(entries().size(), c.second_name ? 2u : 1u) << "no marker, no temporary";
        fs::remove(p);
        fs::remove(other);
    }
}

// A write in place that fails half-way leaves its marker ".NAME.saving" and
// says the file is incomplete; the next write that ends removes it, in place
// or by a replacement. A marker beside a file that holds the text it names
// tells of no cut-off.
TEST_F(FsTest, ACutOffWriteInPlaceLeavesItsMarkerUntilAWriteEnds) {
    const std::string p = path("doc.txt");
    write(p, "the old text");
    fs::create_hard_link(p, path("link.txt"));
    EXPECT_EQ(support::in_place_marker(p), path(".doc.txt.saving"));
    std::string error;
    support::set_user_file_faults_for_tests({.write_error = EIO, .write_error_after = 4});
    EXPECT_FALSE(support::overwrite_user_file(p, "the new text", &error));
    support::set_user_file_faults_for_tests({});
    EXPECT_EQ(error,
              "cannot write " + p + ": write failed: " + std::strerror(EIO) + "; the file is incomplete");
    EXPECT_TRUE(support::in_place_write_cut_off(p));
    EXPECT_EQ(entries(), (std::vector<std::string>{".doc.txt.saving", "doc.txt", "link.txt"}));
    // Killed after the file was synced, before the marker went: the file holds
    // the text the marker names, and nothing was cut off.
    write(p, "the new text");
    EXPECT_FALSE(support::in_place_write_cut_off(p));
    write(p, "the new");
    EXPECT_TRUE(support::in_place_write_cut_off(p));

    ASSERT_TRUE(support::overwrite_user_file(p, "in place", &error)) << error;
    EXPECT_EQ(read(path("link.txt")), "in place");
    EXPECT_FALSE(support::in_place_write_cut_off(p));

    support::set_user_file_faults_for_tests({.write_error = EIO, .write_error_after = 4});
    EXPECT_FALSE(support::overwrite_user_file(p, "the new text", &error));
    support::set_user_file_faults_for_tests({});
    fs::remove(path("link.txt"));
    ASSERT_TRUE(support::overwrite_user_file(p, "replaced", &error)) << error;
    EXPECT_EQ(read(p), "replaced");
    EXPECT_EQ(entries(), std::vector<std::string>{"doc.txt"});
}

bool is_stamp(const std::string& s) {
    // YYYYMMDD-HHMMSS
    if (s.size() != 15 || s[8] != '-') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i != 8 && !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

TEST_F(FsTest, MoveAsideCorruptKeepsContentUnderStampedName) {
    const std::string p = path("history.json");
    write(p, "broken-1");
    support::LogCapture log;
    std::string first = support::move_aside_corrupt(p);
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(fs::exists(p));
    ASSERT_EQ(first.rfind(p + ".corrupt-", 0), 0u) << first;
    EXPECT_TRUE(is_stamp(first.substr(p.size() + 9))) << first;
    EXPECT_EQ(read(first), "broken-1");
    EXPECT_TRUE(log.contains(first));

    // A second file in the same second must not overwrite the first copy.
    write(p, "broken-2");
    std::string second = support::move_aside_corrupt(p);
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(read(first), "broken-1");
    EXPECT_EQ(read(second), "broken-2");
}

TEST_F(FsTest, MoveAsideCorruptAddsCounterWhenNameTaken) {
    const std::string p = path("h.json");
    write(p, "again");
    // Occupy the names for this second and the next, whichever the call sees.
    std::vector<std::string> taken;
    for (int offset : {0, 1}) {
        std::time_t t = std::time(nullptr) + offset;
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
        taken.push_back(p + ".corrupt-" + stamp);
        write(taken.back(), "older");
    }
    std::string moved = support::move_aside_corrupt(p);
    EXPECT_TRUE(moved == taken[0] + "-1" || moved == taken[1] + "-1") << moved;
    EXPECT_EQ(read(moved), "again");
    for (const auto& t : taken) EXPECT_EQ(read(t), "older");
}

TEST_F(FsTest, MoveAsideMissingFileReturnsEmpty) {
    EXPECT_EQ(support::move_aside_corrupt(path("nothing")), "");
}

TEST(ExecutableDir, IsTheFolderHoldingThisProgram) {
    fs::path d = support::executable_dir();
    EXPECT_TRUE(d.is_absolute());
    EXPECT_TRUE(fs::exists(d / "support_tests"));
}

}  // namespace
