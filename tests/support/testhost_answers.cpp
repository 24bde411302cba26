// The stand-ins' side of a test host: installing the host programs of sim/host/ and writing the
// answers, calls and host facts they read.

#include "testhost_p.h"

#include "../../common/src/constants.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace testhostdetail;

// ---------------------------------------------------------------------------------------------
// Stand-ins

void CTestHost::installStandIns()
{
    // Each stand-in replaces the machine's program of the same name in every folder of the default
    // PATH where one exists, and is put in /usr/bin and /usr/sbin (/bin and /sbin link there), so it
    // wins both by name and by absolute path. The machine's own program is kept in
    // /usr/lib/wyn-sim/real/ for the stand-ins that hand calls on (ps, df, mount, umount).
    static const char* const programs[][2] = {
        {"esxcli", "esxcli"},   {"vmware", "vmware"}, {"lspci", "lspci"},     {"dmidecode", "dmidecode"},
        {"ps", "ps"},           {"df", "df"},         {"mount", "mount"},     {"umount", "umount"},
        {"rpm", "rpm"},         {"reboot", "reboot"}, {"poweroff", "reboot"}, {"halt", "reboot"},
        {"shutdown", "reboot"},
    };
    // Order matters when the machine's own program is saved below: the first folder holding a
    // regular file with the name supplies the copy, so one in /usr/local/sbin wins over one in
    // /usr/bin.
    static const char* const folders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin"};
    const std::string marker = "# wyn-sim stand-in";
    const std::string src = kStandInSources;
    const std::string lib = "/usr/lib/wyn-sim";
    auto fail = [](const std::string& what)
    { throw std::runtime_error("CTestHost: installing the stand-ins: " + what); };

    // The old answers table is removed before the copy, so a second installation leaves no entry
    // behind that is no longer shipped. The chain stops at the first failure, and it needs
    // remove() to succeed on a missing path, as there may be no table yet at the first
    // installation.
    bool ok = writeFile(lib + "/standin.sh", readMachineFile(src + "/standin.sh"), 0644) &&
              makeDir(kAnswersDir) && makeDir(kCallsDir) && remove(lib + "/answers") &&
              copyIn(src + "/answers", lib + "/answers");
    if (!ok)
        fail("support files");
    for (const auto& p : programs)
    {
        // The first entry is the name being replaced, the second the script that serves it:
        // poweroff, halt and shutdown get the text of reboot.
        const std::string name = p[0];
        const std::string script = readMachineFile(src + "/" + p[1]);
        if (script.find(marker) == std::string::npos)
            fail("no stand-in " + src + "/" + p[1]);
        // Keep the machine's own program once (installing again must not save a stand-in).
        if (!exists(lib + "/real/" + name))
        {
            for (const char* f : folders)
            {
                const std::string path = std::string(f) + "/" + name;
                int32_t mode = 0;
                // The lstat doesn't follow links, so a name that is only a link, such as reboot to
                // systemctl, has nothing saved for it from that folder.
                if (!m_d->pathOp(OpLstat, path, 0, nullptr, &mode) || !S_ISREG(static_cast<mode_t>(mode)))
                    continue;
                bool readOk = false;
                const std::string real = readFile(path, &readOk);
                if (readOk && real.find(marker) == std::string::npos)
                {
                    // The mask drops the file type and keeps the permission and set-id bits: a
                    // set-uid program with mode 0104755 is saved as 04755.
                    if (!writeFile(lib + "/real/" + name, real, static_cast<unsigned>(mode) & 07777))
                        fail("saving " + path);
                    break;
                }
            }
        }
        // This loop must come after the saving above, since it overwrites the files that the
        // saving reads.
        for (const char* f : folders)
        {
            const std::string folder = f;
            const std::string path = folder + "/" + name;
            if (folder != "/usr/bin" && folder != "/usr/sbin" && !exists(path))
                continue;
            // A link there (e.g. reboot -> systemctl) is replaced, never written through.
            remove(path);
            if (!writeFile(path, script, 0755))
                fail("writing " + path);
        }
    }
    // Installing again therefore also undoes an earlier setPciController or removePciController.
    setPciController(defaultPciControllerIds());
}

std::string CTestHost::defaultPciControllerIds()
{
    // The ids are derived from the agent's own detection constants, so they follow a change there.
    // The subsystem device is the class match filled up with three zeros: a class of "4" gives
    // "4000".
    return firstMatch(KYV10_PCI_VENDOR_ID) + ":" + firstMatch(KYV10_PCI_DEVICE_PATTERN) + " " +
           firstMatch(KYV10_PCI_SUBSYSTEM_VENDOR_ID) + ":" + firstMatch(KYV10_PCI_SUBSYSTEM_DEVICE_CLASS) +
           "000";
}

namespace
{
// The settings below have nothing to return: a failed write is the test's error.
void mustWrite(CTestHost& host, const std::string& path, const std::string& content)
{
    if (!host.writeFile(path, content))
        throw std::runtime_error("CTestHost: cannot write " + path + " in the host");
}

void mustRemove(CTestHost& host, const std::string& path)
{
    if (!host.remove(path))
        throw std::runtime_error("CTestHost: cannot remove " + path + " in the host");
}

// Replaces the three files one by one in dir. The exit code is stored as decimal text with a
// newline, so 1 becomes "1\n".
void writeAnswerFiles(CTestHost& host, const std::string& dir, const CTestHost::Answer& answer)
{
    if (!host.writeFile(dir + "/out", answer.out) || !host.writeFile(dir + "/err", answer.err) ||
        !host.writeFile(dir + "/status", std::to_string(answer.exitCode) + "\n"))
        throw std::runtime_error("CTestHost: cannot write the answer in " + dir);
}
} // namespace

void CTestHost::setAnswer(const std::string& program, const std::vector<std::string>& args,
                          const Answer& answer)
{
    // The key is the joined line, not the separate arguments, so {"a b"} and {"a", "b"} share one
    // answer. Setting the same line again overwrites the earlier answer.
    const std::string line = joinArgs(args);
    const std::string dir = kAnswersDir + program + "/exact/" + md5Hex(line);
    writeAnswerFiles(*this, dir, answer);
    // The folder name is only a hash, so the readable command line is kept beside the answer.
    mustWrite(*this, dir + "/args", line);
}

void CTestHost::setAnswerPattern(const std::string& program, const std::string& pattern, const Answer& answer)
{
    int n;
    {
        // The lock covers only the taking of a number. Threads that set patterns for one program
        // at the same time get different folders and can write them without the lock.
        std::lock_guard<std::mutex> lock(m_d->bgMutex);
        n = ++m_d->patternCount[program];
    }
    char seq[16];
    // The zero padding makes the folder names sort in the order the patterns were set, up to 9999:
    // 2 becomes "0002" and stays ahead of "0010".
    std::snprintf(seq, sizeof seq, "%04d", n);
    const std::string dir = kAnswersDir + program + "/pattern/" + seq;
    writeAnswerFiles(*this, dir, answer);
    // Written last: the stand-in takes an entry only once its pattern is there.
    mustWrite(*this, dir + "/pattern", pattern);
}

void CTestHost::setDefaultAnswer(const std::string& program, const Answer& answer)
{
    const std::string dir = kAnswersDir + program + "/default";
    // The old folder has to go first, because a rename can't replace a folder that still has files
    // in it. The new answer is then built under another name and moved into place with its three
    // files complete.
    mustRemove(*this, dir);
    writeAnswerFiles(*this, dir + ".new", answer);
    Request rq;
    rq.op = OpRename;
    Reply rep;
    // Both paths travel in one string, each ended by a NUL. The NUL is added as a char, since a
    // "\0" literal would append nothing and the two paths would run together.
    if (!m_d->request(rq, dir + ".new" + '\0' + dir + '\0', {}, rep))
        throw std::runtime_error(
            errnoText("CTestHost: cannot set the default answer of " + program, rep.err));
}

// Also undoes the settings stored as answers, such as setEsxVersion and setUptimeMicroseconds. The
// pattern count is dropped with the files, so numbering starts afresh.
void CTestHost::clearAnswers(const std::string& program)
{
    mustRemove(*this, kAnswersDir + program);
    std::lock_guard<std::mutex> lock(m_d->bgMutex);
    m_d->patternCount.erase(program);
}

std::vector<std::vector<std::string>> CTestHost::calls(const std::string& program)
{
    std::vector<std::vector<std::string>> out;
    // A program that was never called has no file; that reads as empty text and gives an empty
    // list.
    const std::string text = readFile(kCallsDir + program);
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
    {
        std::vector<std::string> args;
        size_t start = 0;
        for (size_t i = 0; i < line.size(); ++i)
        {
            // The separator ends an argument rather than standing between two, so "vib\037get\037"
            // gives two arguments and "\037" gives one empty argument. A call without arguments is
            // an empty line and still counts as a call.
            if (line[i] == '\037')
            {
                args.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        }
        out.push_back(args);
    }
    return out;
}

std::vector<std::string> CTestHost::callLines(const std::string& program)
{
    std::vector<std::string> out;
    for (const auto& c : calls(program))
        out.push_back(joinArgs(c));
    return out;
}

void CTestHost::clearCalls(const std::string& program)
{
    mustRemove(*this, kCallsDir + program);
}

void CTestHost::holdCalls(const std::string& program, const std::string& pattern)
{
    std::lock_guard<std::mutex> lock(m_d->holdMutex);
    // There is one hold per program: a second call for the same program replaces the first,
    // whatever its pattern.
    m_d->holds[program] = CHold::calls(*this, program, {pattern});
}

int CTestHost::heldCalls(const std::string& program)
{
    std::lock_guard<std::mutex> lock(m_d->holdMutex);
    auto it = m_d->holds.find(program);
    return it == m_d->holds.end() ? 0 : it->second.held();
}

bool CTestHost::waitForHeldCalls(const std::string& program, int count, int timeoutMs)
{
    // The lock is kept for the whole wait, so the hold can't be erased meanwhile; the other hold
    // methods wait behind it, for up to timeoutMs. Without a hold for the program the result is
    // false at once.
    std::lock_guard<std::mutex> lock(m_d->holdMutex);
    auto it = m_d->holds.find(program);
    return it != m_d->holds.end() && it->second.waitHeld(count, timeoutMs);
}

void CTestHost::releaseHeldCalls(const std::string& program)
{
    CHold released;
    {
        std::lock_guard<std::mutex> lock(m_d->holdMutex);
        auto it = m_d->holds.find(program);
        if (it == m_d->holds.end())
            return;
        // The hold is moved out and erased under the lock, but released after it, so the release
        // doesn't block the other hold methods. A program without a hold is no error.
        released = std::move(it->second);
        m_d->holds.erase(it);
    }
    if (!released.release())
        throw std::runtime_error("CTestHost: releasing the calls of " + program);
}

void CTestHost::setPciController(const std::string& ids)
{
    mustWrite(*this, kSimConfDir + "lspci/controller", ids + "\n");
}

void CTestHost::removePciController()
{
    mustRemove(*this, kSimConfDir + "lspci/controller");
}

void CTestHost::setProductName(const std::string& name)
{
    mustWrite(*this, kSimConfDir + "dmidecode/product-name", name + "\n");
}

void CTestHost::setEsxVersion(const std::string& text)
{
    // Only the exact call "vmware -v" is covered; other arguments keep their own answers.
    setAnswer("vmware", {"-v"}, {0, text + "\n", ""});
}

void CTestHost::setUptimeMicroseconds(std::int64_t us)
{
    // This is a fixed text: the reported uptime doesn't advance between calls.
    setAnswer("esxcli", {"system", "stats", "uptime", "get"}, {0, std::to_string(us) + "\n", ""});
}

void CTestHost::setChannelDriverInstalled(bool installed)
{
    // The answer is tied to this exact argument order. A test that sets its own exact answer for
    // the same line shares the entry, and passing true drops it.
    const std::vector<std::string> args = {"software", "vib", "get", "-n", "nimo"};
    if (installed)
    {
        // The shipped table answers "installed"; drop any override.
        mustRemove(*this, kAnswersDir + "esxcli/exact/" + md5Hex(joinArgs(args)));
        return;
    }
    setAnswer("esxcli", args,
              {1, "",
               "[NoMatchError]\n No VIB matching VIB search 'nimo'.\n Please refer to the log "
               "file for "
               "more details.\n"});
}

void CTestHost::setRpmPackage(const std::string& name, const std::string& version, const std::string& release)
{
    mustWrite(*this, kSimConfDir + "rpm/" + name, "VERSION=" + version + "\nRELEASE=" + release + "\n");
}

void CTestHost::presentDvdDrives(const std::vector<DvdDrive>& drives)
{
    // The mounts are made once per host and remembered in dvdTmpfs, so later calls only change the
    // contents and don't stack another tmpfs on top.
    Impl& d = *m_d;
    // The fresh /proc shows the machine's own /proc/sys/dev, and sysfs the machine's drives.
    if (!d.dvdTmpfs)
    {
        for (const char* dir : {"/proc/sys/dev", "/sys/block"})
        {
            int err = 0;
            if (!d.pathOp(OpTmpfs, dir, 0, &err))
                throw std::runtime_error(errnoText(std::string("CTestHost: tmpfs over ") + dir, err));
        }
        d.dvdTmpfs = true;
    }
    // Drives of an earlier call go (the tmpfs root itself stays).
    remove("/sys/block");
    remove("/proc/sys/dev/cdrom");
    std::string names;
    // Each name brings its own leading tab, so sr0 and sr1 give "drive name:\t\tsr0\tsr1".
    for (const DvdDrive& drive : drives)
        names += "\t" + drive.name;
    // The table has one column per drive: with two drives the speed line ends in "\t24\t24". An
    // empty list leaves labels without values and no drive folders in /sys/block.
    auto row = [&](const std::string& label, const std::string& value)
    {
        std::string line = label;
        for (size_t i = 0; i < drives.size(); ++i)
            line += "\t" + value;
        return line + "\n";
    };
    std::string info = "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t" + names + "\n";
    info += row("drive speed:\t", "24") + row("drive # of slots:", "1") + row("Can close tray:\t", "1") +
            row("Can open tray:\t", "1") + row("Can lock tray:\t", "1") + row("Can change speed:", "1") +
            row("Can select disk:", "0") + row("Can read multisession:", "1") + row("Can read MCN:\t", "1") +
            row("Reports media changed:", "1") + row("Can play audio:\t", "1") +
            row("Can write CD-R:\t", "0") + row("Can write CD-RW:", "0") + row("Can read DVD:\t", "1") +
            row("Can write DVD-R:", "0") + row("Can write DVD-RAM:", "0") + row("Can read MRW:\t", "0") +
            row("Can write MRW:\t", "0") + row("Can write RAM:\t", "0") + "\n\n";
    if (!writeFile("/proc/sys/dev/cdrom/info", info, 0444))
        throw std::runtime_error("CTestHost: cannot write /proc/sys/dev/cdrom/info");
    for (const DvdDrive& drive : drives)
    {
        // The kernel pads the SCSI inquiry texts to 8 and 16 characters.
        std::string vendor = drive.vendor, model = drive.model;
        // Shorter texts are padded and longer ones stay uncut: "Nimo" gets four blanks, and
        // "Virtual DVD-ROM", with 15 characters, gets one.
        if (vendor.size() < 8)
            vendor.resize(8, ' ');
        if (model.size() < 16)
            model.resize(16, ' ');
        const std::string dev = "/sys/block/" + drive.name + "/device/";
        if (!writeFile(dev + "vendor", vendor + "\n", 0444) || !writeFile(dev + "model", model + "\n", 0444))
            throw std::runtime_error("CTestHost: cannot present drive " + drive.name);
    }
}

void CTestHost::setMountSource(const std::string& source, const std::string& hostFolder)
{
    // The source is usually a path with slashes, so its hash serves as the file name. Setting the
    // same source again replaces its folder.
    mustWrite(*this, kSimConfDir + "mount/" + md5Hex(source), source + "\n" + hostFolder + "\n");
}

std::vector<std::string> CTestHost::mountPoints()
{
    std::vector<std::string> out;
    std::stringstream ss(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(ss, line))
    {
        std::stringstream ls(line);
        std::string field;
        // The mount point is the fifth blank-separated field of a mountinfo line, so the loop
        // leaves that one in field.
        for (int i = 0; i < 5 && ls >> field; ++i)
        {
        }
        // Octal escapes for blanks and the like.
        std::string decoded;
        for (size_t i = 0; i < field.size(); ++i)
        {
            if (field[i] == '\\' && i + 3 < field.size())
            {
                // A backslash is followed by three octal digits: "\040" becomes a blank, and the
                // index skips the digits.
                decoded += static_cast<char>(std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8));
                i += 3;
            }
            else
            {
                decoded += field[i];
            }
        }
        out.push_back(decoded);
    }
    return out;
}

// The result is also the text hashed for exact answers, so a change of the separator here would
// move their folders. No arguments give an empty string.
std::string CTestHost::joinArgs(const std::vector<std::string>& args)
{
    std::string out;
    for (size_t i = 0; i < args.size(); ++i)
    {
        if (i)
            out += ' ';
        out += args[i];
    }
    return out;
}
