// Makes a folder read-only for one scope, also for root (who ignores permission bits): as
// root the folder is bind-mounted read-only over itself inside a private mount namespace of
// this test process. `why_not` is set when neither works here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(const std::filesystem::path& dir) : m_dir(dir) {
        if (::geteuid() != 0) {
            if (::chmod(dir.c_str(), 0555) != 0) m_why_not = fail("chmod");
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            m_why_not = fail("unshare(CLONE_NEWNS)");
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            m_why_not = fail("bind mount");
            return;
        }
        m_mounted = true;
        if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            m_why_not = fail("read-only remount");
    }
    ~ReadOnlyFolder() {
        if (m_mounted) ::umount2(m_dir.c_str(), MNT_DETACH);
        else if (::geteuid() != 0) ::chmod(m_dir.c_str(), 0755);
    }
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    const std::optional<std::string>& why_not() const { return m_why_not; }

private:
    static std::string fail(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

    std::filesystem::path m_dir;
    bool m_mounted = false;
    std::optional<std::string> m_why_not;
};
