// The test host's wire: messages with passed descriptors over the SOCK_SEQPACKET pair between the
// test and the host's init, and the small file helpers both sides use.

#include "testhost_p.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testhostdetail
{

namespace
{
// nftw callback: any non-zero return stops the walk. An entry that vanished meanwhile (ENOENT)
// counts as removed, so a concurrent deletion doesn't fail the whole tree.
int removeEntry(const char* path, const struct stat*, int type, FTW*)
{
    if (type == FTW_DP)
        return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes a file or tree without following links or crossing into other file systems.
} // namespace

// Head and payload leave as one record, so the receiver gets them joined and must know headLen to
// split them. The descriptors in fds stay open here; closing them is up to the caller.
bool sendMessage(int sock, const void* head, size_t headLen, const std::string& payload,
                 const std::vector<int>& fds)
{
    iovec iov[2];
    iov[0].iov_base = const_cast<void*>(head);
    iov[0].iov_len = headLen;
    iov[1].iov_base = const_cast<char*>(payload.data());
    iov[1].iov_len = payload.size();
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload.empty() ? 1 : 2;
    std::vector<char> control;
    if (!fds.empty())
    {
        // CMSG_SPACE includes trailing padding, CMSG_LEN doesn't: for one descriptor on 64-bit
        // Linux the buffer takes 24 bytes while cmsg_len is 20.
        control.resize(CMSG_SPACE(sizeof(int) * fds.size()));
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    for (;;)
    {
        // A seqpacket record is sent whole or not at all, so only EINTR needs another round.
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would
        // kill the process.
        ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
        if (n >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// The buffer only grows, so bytes past the returned length may belong to an earlier, longer
// message.
ssize_t receiveMessage(int sock, std::vector<char>& buf, std::vector<int>& fds, size_t capacity)
{
    // The buffer is reused from call to call: a fresh megabyte per request costs more than the request.
    if (buf.size() < capacity)
        buf.resize(capacity);
    return receiveSmall(sock, buf.data(), buf.size(), fds);
}

// Receives one message into buf: 0 on EOF, -1 on error, else its length. Received fds are
// close-on-exec.
ssize_t receiveSmall(int sock, char* buf, size_t capacity, std::vector<int>& fds)
{
    iovec iov{buf, capacity};
    char control[CMSG_SPACE(sizeof(int) * 8)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
    {
        n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Cleared before the error check, so a failed call never leaves the previous message's
    // descriptor numbers in fds. Clearing doesn't close them: the caller owns what it received.
    fds.clear();
    if (n < 0)
        return -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm))
    {
        if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
        {
            // cmsg_len counts the header too: on 64-bit Linux, 24 - 16 = 8 bytes, which makes two
            // descriptors.
            size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i)
            {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
                fds.push_back(fd);
            }
        }
    }
    return n;
}

// Each NUL ends a part, and empty parts are kept: "ab\0\0c\0" gives "ab", "" and "c". Bytes after
// the last NUL are not returned.
std::vector<std::string> splitNul(const char* data, size_t len)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i < len; ++i)
    {
        if (data[i] == '\0')
        {
            parts.emplace_back(data + start, i - start);
            start = i + 1;
        }
    }
    return parts;
}

// Continues after short writes until len reaches zero. On false, part of the data may already have
// been written.
bool writeAll(int fd, const char* data, size_t len)
{
    while (len > 0)
    {
        ssize_t n = write(fd, data, len);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads from the current offset and leaves fd open. A read error ends the loop as end of file
// does, returning what was collected so far.
std::string readAllFd(int fd)
{
    std::string out;
    char buf[65536];
    for (;;)
    {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// A path that doesn't exist counts as removed. lstat makes a symbolic link get unlinked itself,
// even when it points to a folder.
bool removeTree(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode))
        return unlink(path.c_str()) == 0;
    // The overlay's work folder may hold a folder without permissions; root removes it anyway.
    return nftw(path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) == 0;
}

// Creates each missing level from the top: "/a/b" makes "/a", then "/a/b". The umask still applies
// to mode, and existing folders keep theirs.
bool makePath(const std::string& path, mode_t mode)
{
    if (path.empty())
        return false;
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos)
    {
        // Searching from pos + 1 steps over the slash found last; at the end, npos makes substr
        // return the whole path.
        size_t next = path.find('/', pos + 1);
        cur = path.substr(0, next);
        if (!cur.empty() && cur != "/")
        {
            if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
                return false;
        }
        pos = next;
    }
    // EEXIST also comes back for a plain file, so only this check proves that the result is a
    // folder, or a link to one.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Taking err as an argument lets the caller save errno before cleanup calls overwrite it.
std::string errnoText(const std::string& what, int err)
{
    return what + ": " + std::strerror(err);
}

} // namespace testhostdetail
