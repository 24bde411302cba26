/*
 * Fetches an image with curl into the state folder and shows it to the host, either as a DVD drive
 * made of files under /sys/block and the kernel's cdrom info, or as a floppy mounted with fusefat.
 * insert() records the image in m_devices and presents it at once or, after a delay, from a
 * thread; eject(), a replacement and the destructor all undo this through takeAway(). m_mutex
 * guards the devices, and a generation number tells a delayed thread whether its image is still
 * the one in the drive.
 */
#include "virtualmedia.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/magic.h>
#include <signal.h>
#include <sstream>
#include <spawn.h>
#include <strings.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nimo
{
namespace
{

const char* const kCdromInfo = "/proc/sys/dev/cdrom/info";
// Where the host's mount stand-in looks up what a device name stands for (source, then file).
const char* const kMountSources = "/etc/wyn-sim/mount/";
const char* const kFloppyMountBase = "/media/usb";
// A fetch that takes longer than this has failed (the controller gives up as well).
const char* const kFetchTimeoutSeconds = "600";
const char* const kConnectTimeoutSeconds = "10";

// A file that cannot be opened reads as empty text. cdromNames() relies on this: no info file
// means no drives.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Written beside and renamed over, so a reader never sees a half-written file
// (the kernel's own files read whole).
bool writeText(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".nimo-sim-new";
    {
        // The inner block closes the file before the rename. The flush brings out write errors,
        // such as a full disk, while the old file is still in place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            return false;
    }
    return rename(temporary.c_str(), path.c_str()) == 0;
}

bool makeDirs(const std::string& path)
{
    // Creates each parent in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the root,
    // and a folder that exists already is no error.
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
        {
            std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        }
    return true;
}

// A drive's sysfs folder, as presentDvd writes it.
void removeDriveFolder(const std::string& path)
{
    // rmdir() removes only empty folders, so the order is files, then "device", then the drive.
    // Results are ignored, as parts may be absent.
    for (const char* file : {"/device/vendor", "/device/model"})
        unlink((path + file).c_str());
    rmdir((path + "/device").c_str());
    rmdir(path.c_str());
}

std::string trim(std::string s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return s.substr(i);
}

// Runs a program (no shell) with its output in outFile, and waits for it. Its signals are the
// default ones: a daemon it leaves behind (fusefat) must stop on the host's SIGTERM.
int runProgram(const std::vector<std::string>& argv, const std::string& outFile)
{
    // Input comes from /dev/null, and descriptor 2 is made a copy of 1, so the error text lands in
    // outFile, where callers look for the reason of a failure.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    // A child inherits the caller's signal mask, so an empty one is set explicitly.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
    {
        // posix_spawnp() returns the error number itself and does not report through errno. The
        // text goes to outFile so that callers find it where a program's own message would be; 127
        // is what a shell gives for a command not found.
        writeText(outFile, argv[0] + ": " + std::strerror(rc));
        return 127;
    }
    int status = 0;
    // A signal handled in this process can interrupt the wait, which is then resumed. A child
    // killed by a signal is reported as a shell does: signal 9 gives 137.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Compares without regard to case. A null or empty list matches nothing, which insert() turns into
// a DVD.
bool isKind(const Json::Value& mediaTypes, std::initializer_list<const char*> kinds)
{
    for (const auto& t : mediaTypes)
        for (const char* k : kinds)
            if (t.isString() && strcasecmp(t.asCString(), k) == 0)
                return true;
    return false;
}

// A file system of our own over a folder of the host, unless one is there already (the test
// host puts one there when the test presents drives of its own).
bool ensureTmpfs(const std::string& dir, std::string& error)
{
    struct statfs fs
    {
    };
    // Mounting again would lay a new empty file system over the drives already presented, so an
    // existing tmpfs is kept.
    if (statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC)
        return true;
    // The new mount hides what the folder held. Over /proc/sys/dev this includes the kernel's
    // cdrom info, so cdromNames() then starts from an empty list.
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0)
    {
        error = "tmpfs over " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// The drive names of the "drive name:" line, in the order listed.
std::vector<std::string> cdromNames()
{
    std::stringstream ss(readText(kCdromInfo));
    std::string line;
    std::vector<std::string> names;
    while (std::getline(ss, line))
        if (line.rfind("drive name:", 0) == 0)
        {
            // 11 is the length of "drive name:"; the names after it are separated by tabs.
            std::stringstream ls(line.substr(11));
            std::string n;
            while (ls >> n)
                names.push_back(n);
            break;
        }
    return names;
}

// The kernel's cdrom/info, one column per drive.
bool writeCdromInfo(const std::vector<std::string>& names)
{
    // The second value of a row is repeated for each drive, so two drives give "24" twice in the
    // speed row. The tabs inside the labels keep the columns aligned.
    static const std::pair<const char*, const char*> rows[] = {
        {"drive speed:\t", "24"},        {"drive # of slots:", "1"},      {"Can close tray:\t", "1"},
        {"Can open tray:\t", "1"},       {"Can lock tray:\t", "1"},       {"Can change speed:", "1"},
        {"Can select disk:", "0"},       {"Can read multisession:", "1"}, {"Can read MCN:\t", "1"},
        {"Reports media changed:", "1"}, {"Can play audio:\t", "1"},      {"Can write CD-R:\t", "0"},
        {"Can write CD-RW:", "0"},       {"Can read DVD:\t", "1"},        {"Can write DVD-R:", "0"},
        {"Can write DVD-RAM:", "0"},     {"Can read MRW:\t", "0"},        {"Can write MRW:\t", "0"},
        {"Can write RAM:\t", "0"}};
    std::string info = "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t";
    for (const auto& n : names)
        info += "\t" + n;
    info += "\n";
    for (const auto& row : rows)
    {
        info += row.first;
        for (size_t i = 0; i < names.size(); ++i)
            info += std::string("\t") + row.second;
        info += "\n";
    }
    info += "\n\n";
    if (!makeDirs("/proc/sys/dev/cdrom"))
        return false;
    return writeText(kCdromInfo, info);
}

// "Nimo" at width 8 gets four spaces and a newline. Longer text is not cut.
std::string padded(std::string text, size_t width)
{
    if (text.size() < width)
        text.resize(width, ' ');
    return text + "\n";
}

} // namespace

CVirtualMedia::CVirtualMedia(const std::string& stateDir, bool presentToHost) : m_toHost(presentToHost)
{
    // The image path is handed to other programs and written into the mount source file, so it
    // should not depend on the working folder. If realpath() fails, the path is used as given.
    char* real = realpath(stateDir.c_str(), nullptr);
    m_stateDir = real ? real : stateDir;
    std::free(real);
}

CVirtualMedia::~CVirtualMedia()
{
    // The threads are joined without the lock, because each needs m_mutex to wake and return;
    // joining while holding it would deadlock. Setting m_stopping under the lock ensures that a
    // thread about to wait does not miss it.
    std::vector<std::thread> pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        pending.swap(m_pending);
    }
    m_wake.notify_all();
    for (auto& t : pending)
        t.join();
    // With the threads gone, nothing can present a drive any more, so what is taken from the host
    // here stays away.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& kv : m_devices)
    {
        Json::Value ignored;
        takeAway(kv.second, ignored);
    }
}

bool CVirtualMedia::fetch(const std::string& uri, const std::string& file, std::string& error)
{
    if (fetchFails && fetchFails())
    {
        error = "Connection to the image server failed (fault switched on)";
        return false;
    }
    // The controller fetches from web servers only; anything else never reaches the fetcher.
    // A scheme is case-insensitive: the fetcher is given it in lower case.
    size_t colon = uri.find("://");
    std::string scheme = colon == std::string::npos ? std::string() : uri.substr(0, colon);
    for (auto& c : scheme)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
    {
        error = "Unsupported URI scheme";
        return false;
    }
    const std::string fetched = scheme + uri.substr(colon);
    // The controller's firmware takes the web server's certificate as it is, as shipped.
    const std::string log = file + ".fetch";
    // "--fail" turns an HTTP error status into a failed run, so that an error page is not stored
    // as an image. "--silent" with "--show-error" leaves just the reason in the log, and "--proto"
    // also applies to the protocol named in the address.
    int rc = runProgram({"curl", "--silent", "--show-error", "--fail", "--insecure", "--noproxy", "*",
                         "--proto", "=http,https", "--connect-timeout", kConnectTimeoutSeconds, "--max-time",
                         kFetchTimeoutSeconds, "--output", file, fetched},
                        log);
    if (rc != 0)
    {
        error = trim(readText(log));
        if (error.empty())
            error = "fetch failed with status " + std::to_string(rc);
        // A broken transfer can leave part of the file behind.
        unlink(file.c_str());
    }
    unlink(log.c_str());
    return rc == 0;
}

bool CVirtualMedia::insert(const std::string& device, const Json::Value& mediaTypes, const std::string& uri,
                           std::string& error, Json::Value& record)
{
    // The lock is held through the fetch, so inserts and ejects run one after another, and a
    // delayed thread waits as well.
    std::unique_lock<std::mutex> lock(m_mutex);
    record["Action"] = "Insert";
    record["Device"] = device;
    Presented p;
    // DVD is the default: "Floppy" alone gives a floppy, but an empty list, unknown types or "CD"
    // beside "USBStick" give a DVD.
    p.dvd = isKind(mediaTypes, {"CD", "DVD"}) || !isKind(mediaTypes, {"Floppy", "USBStick"});
    record["Kind"] = p.dvd ? "DVD" : "Floppy";
    const std::string dir = m_stateDir + "/media";
    makeDirs(dir);
    // The last part of the device path names the file, so ".../CD1" is stored as "CD1.iso".
    // Without a slash the whole name is used.
    std::string id = device.substr(device.find_last_of('/') + 1);
    p.image = dir + "/" + (id.empty() ? "image" : id) + (p.dvd ? ".iso" : ".img");
    // Fetched beside the image in the drive, which stays when the fetch fails.
    const std::string fetched = p.image + ".part";
    if (!fetch(uri, fetched, error))
    {
        record["Fetched"] = false;
        record["Error"] = error;
        return false;
    }
    auto old = m_devices.find(device);
    if (old != m_devices.end())
    {
        // The new image replaces the one in the drive.
        takeAway(old->second, record);
        m_devices.erase(old);
    }
    // This has to follow takeAway(), which unlinks the old image: for the same device and kind it
    // has the same name, and the new file would be deleted.
    rename(fetched.c_str(), p.image.c_str());
    struct stat st
    {
    };
    stat(p.image.c_str(), &st);
    record["Fetched"] = true;
    record["Size"] = Json::Int64(st.st_size);
    // Every insert gets a new number, so a delayed thread can tell a later image in the same drive
    // from its own.
    p.generation = ++m_generation;
    const int64_t delay = appearDelayMs ? appearDelayMs() : 0;
    Presented& held = m_devices[device] = p;
    if (delay <= 0)
    {
        present(held, record);
        return true;
    }
    record["DelayMs"] = Json::Int64(delay);
    const uint64_t generation = p.generation;
    m_pending.emplace_back(
        [this, device, generation, delay]
        {
            Json::Value late;
            {
                std::unique_lock<std::mutex> l(m_mutex);
                // The wait releases the lock and ends early only when the object is being
                // destroyed. Afterwards the device is looked up anew, since it may have been
                // ejected or refilled meanwhile.
                m_wake.wait_for(l, std::chrono::milliseconds(delay), [this] { return m_stopping; });
                auto it = m_devices.find(device);
                if (m_stopping || it == m_devices.end() || it->second.generation != generation)
                    return;
                late["Event"] = "VirtualMedia";
                late["Action"] = "Appear";
                late["Device"] = device;
                present(it->second, late);
            }
            // Called after the inner block, so m_mutex is no longer held while the callback runs.
            if (journal)
                journal(late);
        });
    return true;
}

void CVirtualMedia::eject(const std::string& device, Json::Value& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record["Action"] = "Eject";
    record["Device"] = device;
    auto it = m_devices.find(device);
    // Ejecting an empty drive is no error; the record then names only the action and the device.
    if (it == m_devices.end())
        return;
    takeAway(it->second, record);
    m_devices.erase(it);
}

// Failure to present does not fail the insert: the image stays in m_devices, the reason goes into
// the record, and p.name stays empty.
void CVirtualMedia::present(Presented& p, Json::Value& record)
{
    if (!m_toHost)
        return;
    std::string error;
    bool ok = p.dvd ? presentDvd(p, error) : presentFloppy(p, error);
    if (!ok)
    {
        std::fprintf(stderr, "nimo-sim: cannot present the %s: %s\n", p.dvd ? "DVD" : "floppy",
                     error.c_str());
        record["PresentError"] = error;
        return;
    }
    // A floppy named "usb0" is reported by its mount point: the "0" after "usb" is put behind the
    // base, giving "/media/usb0".
    record[p.dvd ? "Drive" : "Mount"] = p.dvd ? "/dev/" + p.name : kFloppyMountBase + p.name.substr(3);
}

void CVirtualMedia::takeAway(Presented& p, Json::Value& record)
{
    // An empty name means that the host was never shown this image, as when it is still delayed or
    // could not be presented. Only the file is then removed.
    if (!p.name.empty())
    {
        if (p.dvd)
            removeDvd(p);
        else
            removeFloppy(p);
        record[p.dvd ? "Removed" : "Unmounted"] =
            p.dvd ? "/dev/" + p.name : kFloppyMountBase + p.name.substr(3);
        // Cleared after the record has used it, so a second call would not remove the drive again.
        p.name.clear();
    }
    unlink(p.image.c_str());
}

bool CVirtualMedia::presentDvd(Presented& p, std::string& error)
{
    if (!ensureTmpfs("/proc/sys/dev", error) || !ensureTmpfs("/sys/block", error))
        return false;
    std::vector<std::string> names = cdromNames();
    std::string name;
    // Takes the lowest number that neither the info file nor /sys/block uses. lstat() also counts
    // a link whose target is gone as taken.
    for (int n = 0; name.empty(); ++n)
    {
        std::string candidate = "sr" + std::to_string(n);
        struct stat st
        {
        };
        if (std::find(names.begin(), names.end(), candidate) == names.end() &&
            lstat(("/sys/block/" + candidate).c_str(), &st) != 0)
            name = candidate;
    }
    // The kernel's SCSI inquiry texts, padded as it pads them.
    const std::string dev = "/sys/block/" + name + "/device";
    // The drive's files and its mount source (device on the first line, image on the second) are
    // written before cdrom/info lists the name, so a reader that finds the drive there can look up
    // the rest.
    if (!makeDirs(dev) || !writeText(dev + "/vendor", padded("Nimo", 8)) ||
        !writeText(dev + "/model", padded("Virtual DVD-ROM", 16)) || !makeDirs(kMountSources) ||
        !writeText(kMountSources + std::string("nimo-sim-") + name, "/dev/" + name + "\n" + p.image + "\n"))
    {
        error = "cannot write the drive " + name + ": " + std::strerror(errno);
        return false;
    }
    // The newest drive is listed first.
    names.insert(names.begin(), name);
    if (!writeCdromInfo(names))
    {
        error = std::string("cannot write ") + kCdromInfo;
        return false;
    }
    p.name = name;
    return true;
}

void CVirtualMedia::removeDvd(const Presented& p)
{
    // The reverse of presenting: the name leaves the list before the files behind it go.
    std::vector<std::string> names = cdromNames();
    names.erase(std::remove(names.begin(), names.end(), p.name), names.end());
    writeCdromInfo(names);
    removeDriveFolder("/sys/block/" + p.name);
    unlink((kMountSources + std::string("nimo-sim-") + p.name).c_str());
}

// A FAT boot sector: the 0x55AA mark and a sensible sector size (fusefat mounts anything).
static bool looksLikeFat(const std::string& image)
{
    std::string boot(512, '\0');
    std::ifstream in(image, std::ios::binary);
    // An image shorter than one 512-byte sector fails here.
    if (!in.read(&boot[0], 512))
        return false;
    if (static_cast<unsigned char>(boot[510]) != 0x55 || static_cast<unsigned char>(boot[511]) != 0xAA)
        return false;
    // The sector size is stored low byte first: 0x00 and 0x02 give 0 | 2 << 8 = 512. The casts
    // keep bytes above 0x7F from turning negative.
    const unsigned sector = static_cast<unsigned char>(boot[11]) | static_cast<unsigned char>(boot[12]) << 8;
    return sector == 512 || sector == 1024 || sector == 2048 || sector == 4096;
}

bool CVirtualMedia::presentFloppy(Presented& p, std::string& error)
{
    if (!looksLikeFat(p.image))
    {
        error = "no FAT file system in the image: the host cannot mount it";
        return false;
    }
    std::string mountPoint;
    int n = 0;
    for (;; ++n)
    {
        bool taken = false;
        for (const auto& kv : m_devices)
            taken = taken || (!kv.second.dvd && kv.second.name == "usb" + std::to_string(n));
        mountPoint = kFloppyMountBase + std::to_string(n);
        // rmdir() doubles as the test: it fails on a folder that is in use as a mount point or has
        // content, and the next number is tried. errno is looked at only when no device has the
        // name, so it stems from the rmdir() just made.
        if (!taken && rmdir(mountPoint.c_str()) == 0)
            break; // an empty folder left over is ours to use
        if (!taken && errno == ENOENT)
            break;
    }
    if (!makeDirs(mountPoint))
    {
        error = "cannot create " + mountPoint + ": " + std::strerror(errno);
        return false;
    }
    const std::string name = "usb" + std::to_string(n);
    const std::string log = p.image + ".mount";
    // The mount is read-only, and fsname makes it appear to come from a device such as /dev/usb0
    // instead of the image file.
    int rc =
        runProgram({"fusefat", "-o", "ro,fsname=/dev/" + name + ",subtype=vfat", p.image, mountPoint}, log);
    if (rc != 0)
    {
        error = "fusefat failed with status " + std::to_string(rc) + ": " + trim(readText(log));
        unlink(log.c_str());
        // The folder was created for this mount, so it goes again when the mount fails.
        rmdir(mountPoint.c_str());
        return false;
    }
    unlink(log.c_str());
    p.name = name;
    return true;
}

void CVirtualMedia::removeFloppy(const Presented& p)
{
    const std::string mountPoint = kFloppyMountBase + p.name.substr(3);
    // A plain unmount fails while files on it are open. MNT_DETACH then takes it out of the folder
    // tree at once, and the mount itself ends when the last user is done.
    if (umount2(mountPoint.c_str(), 0) != 0)
        umount2(mountPoint.c_str(), MNT_DETACH);
    rmdir(mountPoint.c_str());
}

} // namespace nimo
