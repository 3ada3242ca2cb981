/*
 * Checks that an InstanceLock gives a folder to one holder at a time, writes the process id into
 * its file, survives a move and reports a folder it cannot use.
 */
#include "support/instance_lock.h"

#include "fakes/test_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using support::InstanceLock;
using State = support::InstanceLock::State;

TEST(InstanceLock, OneHolderPerFolderUntilItLetsGo) {
    testkit::TempDir folder("velmora_lock_test_");
    testkit::TempDir other("velmora_lock_test_");
    const std::string dir = folder.path().string();
    const std::string pid_line = std::to_string(::getpid()) + "\n";

    // The optional lets the test destroy this lock early, through reset(), while the lock moved
    // out of it lives on.
    std::optional<InstanceLock> first(std::in_place, dir);
    ASSERT_EQ(first->state(), State::Held) << first->error();
    EXPECT_EQ(first->path(), (folder.path() / InstanceLock::FILE_NAME).string());
    EXPECT_EQ(testkit::read_text(first->path()), pid_line);

    // A second open file, even in this process, is a second holder and is refused.
    {
        InstanceLock second(dir);
        EXPECT_EQ(second.state(), State::Busy);
        EXPECT_FALSE(second.held());
    }
    EXPECT_EQ(testkit::read_text(first->path()), pid_line);
    EXPECT_EQ(InstanceLock(other.path().string()).state(), State::Held);

    // A moved lock keeps the folder.
    InstanceLock moved = std::move(*first);
    // Destroying the moved-from object must not free the folder, since ownership has passed to
    // moved.
    first.reset();
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(InstanceLock(dir).state(), State::Busy);

    moved.release();
    // This temporary takes the lock and gives it up at the end of the statement.
    EXPECT_EQ(InstanceLock(dir).state(), State::Held);
    // The file stays; only the lock on it goes.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / InstanceLock::FILE_NAME));
}

TEST(InstanceLock, FolderThatCannotHoldALockIsReported) {
    testkit::TempDir folder("velmora_lock_test_");
    // The folder was never created, so no lock file can be opened in it; that is Unavailable, as
    // distinct from Busy.
    InstanceLock lock((folder.path() / "missing").string());
    EXPECT_EQ(lock.state(), State::Unavailable);
    EXPECT_FALSE(lock.error().empty());
}

}  // namespace
