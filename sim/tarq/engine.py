#!/usr/bin/python3
# tarq-sim: the deployment engine as the agent meets it. The bundle builder installs this file as
# "x64/tarq_bin_x64" (debranded layout) or "x64/cvntarq_bin_x64" (older layout); the program name
# chooses the layout's report names and folders. See sim/tarq/README.md.
#
#   ENGINE -v                                   banner "Brennic Manager <version>"
#   ENGINE [-tpmbypass|-ignore_tpm] [-overridedb|-ignore_warnings] -inputfileenc FILE
#                                               key line on stdin; stage, deploy or verify
#
# Test state inside the test host:
#   /etc/wyn-sim/tarq/control.json        switches the test sets (read at every start)
#   /var/lib/wyn-sim/tarq/installed.json  the host's installed components
#   /var/log/wyn-sim/tarq/runs/NNNN.json  one record per start (argv, cwd, key, plain input, ...)

import fnmatch
import json
import os
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

# Replaced by the bundle builder with the engine version of the bundle.
BUILT_IN_VERSION = "8.2.0.31"

CONTROL_FILE = "/etc/wyn-sim/tarq/control.json"
HOLD_DIR = "/etc/wyn-sim/hold/tarq"
STATE_DIR = "/var/lib/wyn-sim/tarq"
INSTALLED_FILE = STATE_DIR + "/installed.json"
RUNS_DIR = "/var/log/wyn-sim/tarq/runs"
LOG_DIR = "/var/log/tarq"
TEMP_DIR = "/tmp/CVNTARQ"
DEFAULT_SIGNATURE_DOMAIN = "www.brennic.example"

# Exit codes the agent decodes.
EXIT_SUCCESS = 0
EXIT_REBOOT = 1
EXIT_UP_TO_DATE = 3
EXIT_GENERAL_FAILURE = 255
EXIT_BAD_PARAMETER = 254
EXIT_COMPONENT_FAILED = 253

KNOWN_SWITCHES = ("-tpmbypass", "-ignore_tpm", "-overridedb", "-ignore_warnings")


def read_json(path, default):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def write_atomically(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


class Control:
    """The test's switches: top-level members apply to every run, members under "Stage",
    "Deploy", "Verify" or "Version" only to that operation and win."""

    def __init__(self, operation):
        self.operation = operation
        data = read_json(CONTROL_FILE, {})
        if not isinstance(data, dict):
            data = {}
        self.values = {k: v for k, v in data.items() if k not in ("Stage", "Deploy", "Verify", "Version")}
        own = data.get(operation)
        if isinstance(own, dict):
            self.values.update(own)

    def get(self, name, default=None):
        return self.values.get(name, default)


def debranded():
    return not os.path.basename(sys.argv[0]).startswith("cvntarq")


def version_key(text):
    return [int(p) for p in re.findall(r"\d+", text or "")]


# ------------------------------------------------------------------ run record


class RunRecord:
    def __init__(self):
        os.makedirs(RUNS_DIR, exist_ok=True)
        n = 1
        while True:
            path = os.path.join(RUNS_DIR, "%04d.json" % n)
            try:
                fd = os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644)
                os.close(fd)
                break
            except FileExistsError:
                n += 1
        self.number = n
        self.path = path
        # Report names carry the start time as well, so that a name never comes back in a host
        # whose run records were cleared but whose engine logs were not.
        self.stamp = "%s_%04d" % (time.strftime("%Y%m%d%H%M%S"), n)
        self.data = {
            "Run": n,
            "Program": os.path.basename(sys.argv[0]),
            "Argv": sys.argv[1:],
            "Cwd": os.getcwd(),
            "CVNTARQ_ROOT": os.environ.get("CVNTARQ_ROOT"),
            "TARQ_ROOT": os.environ.get("TARQ_ROOT"),
            "Pid": os.getpid(),
            "Started": time.time(),
            "Progress": [],
        }
        self.save()

    def set(self, **values):
        self.data.update(values)
        self.save()

    def save(self):
        write_atomically(self.path, json.dumps(self.data, indent=1, sort_keys=True) + "\n")


# ------------------------------------------------------------------ input file


def read_key_line():
    """One line from stdin, byte by byte: the agent keeps stdin open while the engine runs."""
    got = b""
    while True:
        try:
            b = os.read(0, 1)
        except OSError:
            b = b""
        if not b:
            return got.decode("utf-8", "replace"), False
        if b == b"\n":
            return got.decode("utf-8", "replace"), True
        got += b


def decrypt_input(hex_text, key):
    """The agent's input file: lower-case hex of AES-128-CBC (zero IV, no cipher padding) over one
    leading block whose 16 bytes hold p, the Latin-1 text, then p bytes of value p, where p pads
    the text to a whole block (0 when it already is one). The key is the first 32 hex digits of
    the key line."""
    hex_text = hex_text.strip()
    if not re.fullmatch(r"[0-9a-fA-F]*", hex_text) or len(hex_text) % 32 or not hex_text:
        raise ValueError("the input file is not whole blocks of hexadecimal text")
    if not re.fullmatch(r"[0-9a-fA-F]{32,}", key):
        raise ValueError("the key line is not 32 hexadecimal digits")
    cipher = bytes.fromhex(hex_text)
    p = subprocess.run(["openssl", "enc", "-d", "-aes-128-cbc", "-K", key[:32], "-iv", "0" * 32, "-nopad"],
                       input=cipher, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise ValueError("openssl could not decrypt: " + p.stderr.decode("utf-8", "replace").strip())
    plain = p.stdout
    if len(plain) < 16:
        raise ValueError("no leading block")
    pad = plain[0]
    if pad > 15 or plain[:16] != bytes([pad]) * 16:
        raise ValueError("the leading block does not hold the padding length (wrong key?)")
    body = plain[16:]
    if pad:
        if len(body) < pad or body[-pad:] != bytes([pad]) * pad:
            raise ValueError("the padding does not match the leading block")
        body = body[:-pad]
    return body.decode("latin-1")


def parse_input(text):
    """NAME=VALUE lines; a [TARGETS] ... [END] section after an empty line."""
    options = {}
    targets = {}
    section = None
    for line in text.split("\n"):
        if line == "":
            continue
        if line == "[TARGETS]":
            section = targets
            continue
        if line == "[END]":
            section = None
            continue
        if "=" not in line:
            raise ValueError("line without NAME=VALUE: %r" % line)
        name, value = line.split("=", 1)
        (section if section is not None else options)[name] = value
    return options, targets


# ------------------------------------------------------------------ bundle and host state


class Component:
    def __init__(self, e):
        self.filename = e.get("filename", "")
        self.name = e.get("name", self.filename)
        self.version = e.get("version", "")
        self.type = e.get("type", "Software")
        self.applicable = e.get("applicable", "true").lower() == "true"
        self.reboot = e.get("reboot", "false").lower() == "true"
        self.sha512 = e.get("sha512", "").lower()
        self.requires = e.get("requires", "")


def read_catalogue(source):
    """The components the bundle XML ("bp*.xml" in the engine root) lists."""
    try:
        names = sorted(n for n in os.listdir(source) if re.fullmatch(r"bp.*\.xml", n, re.IGNORECASE))
    except OSError:
        names = []
    if not names:
        return None
    try:
        root = ET.parse(os.path.join(source, names[0])).getroot()
    except (OSError, ET.ParseError):
        return None
    return [Component(e) for e in root.iter("component")]


def sha512_of(path):
    p = subprocess.run(["sha512sum", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p.stdout.decode().split(" ")[0].lower() if p.returncode == 0 else ""


def installed_state():
    data = read_json(INSTALLED_FILE, {})
    if not isinstance(data, dict):
        return {}
    return {k: v for k, v in data.items() if isinstance(v, dict)}


class Analysis:
    """What a dry run finds: the components to install, those whose dependencies failed."""

    def __init__(self, source, options, catalogue, control):
        self.present = []
        self.needs_install = []
        self.failed = []  # (component, reason)
        installed = installed_state()
        domain = control.get("SignatureFailureDomain", DEFAULT_SIGNATURE_DOMAIN)
        rom_only = options.get("ROMONLY") == "YES"
        software_only = options.get("SOFTWAREONLY") == "YES"
        if options.get("FORCEALL") == "YES":
            rom_only = software_only = False
        rewrite = options.get("REWRITE") == "YES"
        downgrade = options.get("DOWNGRADE") == "YES"
        candidates = []
        for c in catalogue:
            # Only plain names in the engine root: the bundle XML never points elsewhere.
            if not c.filename or os.path.basename(c.filename) != c.filename or c.filename in (".", ".."):
                continue
            path = os.path.join(source, c.filename)
            if not os.path.isfile(path):
                continue
            self.present.append(c)
            if not c.applicable:
                continue
            if rom_only and c.type != "Firmware":
                continue
            if software_only and c.type == "Firmware":
                continue
            have = installed.get(c.name, {}).get("version")
            if have is not None:
                order = (version_key(c.version) > version_key(have)) - (version_key(c.version) < version_key(have))
                if order < 0 and not downgrade or order == 0 and not rewrite:
                    continue
            if c.sha512 and sha512_of(path) != c.sha512:
                self.failed.append((c, "Signature validation failed on this component.Please download it from "
                                    + domain + " again"))
                continue
            candidates.append(c)
        chosen = {c.name for c in candidates}
        for c in candidates:
            if c.requires and c.requires not in installed and c.requires not in chosen:
                self.failed.append((c, "The component requires %s, which is not installed" % c.requires))
            else:
                self.needs_install.append(c)
        self.installed = installed


# ------------------------------------------------------------------ reports


def text_element(name, value):
    return "<%s>%s</%s>" % (name, escape(value or ""), name)


def combined_report(analysis):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<tarqreport>", "<updatetobeappliedreport>", "<system>",
           "<name>localhost</name>", "<needs_install>"]
    for c in analysis.needs_install:
        have = analysis.installed.get(c.name, {}).get("version", "")
        out.append("<component>" + text_element("filename", c.filename) + text_element("name", c.name) +
                   text_element("version", c.version) + text_element("installedversion", have) +
                   text_element("reboot_required", "Yes" if c.reboot else "No") + "</component>")
    out.append("</needs_install>")
    out.append(text_element("has_failed_dependencies", "true" if analysis.failed else "false"))
    out.append(text_element("has_omitted_components", "true" if analysis.failed else "false"))
    out += ["</system>", "</updatetobeappliedreport>", "<faileddependencyreport>", "<system>"]
    for c, reason in analysis.failed:
        out.append("<component>" + text_element("filename", c.filename) + text_element("name", c.name) +
                   text_element("version", c.version) + "<failed_dependencies_list>" +
                   text_element("failed_dependency", reason) + "</failed_dependencies_list></component>")
    out += ["</system>", "</faileddependencyreport>", "<inventoryreport>"]
    for c in analysis.present:
        out.append("<component>" + text_element("filename", c.filename) + text_element("name", c.name) +
                   text_element("typeofcomponent", c.type) + "</component>")
    out += ["</inventoryreport>", "</tarqreport>", ""]
    return "\n".join(out)


def install_details(node_code, node_text, results, analysis):
    ok = node_code in (EXIT_SUCCESS, EXIT_REBOOT, EXIT_UP_TO_DATE)
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<InstallDetails>",
           text_element("IsInstallerSuccess", "true" if ok else "false"),
           text_element("HasOmittedComponents", "true" if analysis.failed else "false"),
           text_element("HasFailedDependencies", "true" if analysis.failed else "false"),
           text_element("NodeReturnCode", node_text), text_element("ComponentCount", str(len(results))),
           "<ComponentResults>"]
    for r in results:
        out.append("<Component>" + "".join(text_element(k, v) for k, v in r) + "</Component>")
    out += ["</ComponentResults>", "</InstallDetails>", ""]
    return "\n".join(out)


def execution_details(status_code, status_args, baseline_code, node_error, startup_error):
    out = ['<?xml version="1.0" encoding="UTF-8"?>', "<executiondetails>",
           text_element("startuperror", "true" if startup_error else "false")]
    if startup_error:
        out.append("<errorreport>" + text_element("errorcode", startup_error) + "</errorreport>")
    out.append("<noderesults><node>" + text_element("name", "localhost") + text_element("status_code", status_code))
    if status_args is not None:
        out.append(text_element("status_args", status_args))
    if node_error:
        out.append("<error>" + text_element("code", node_error) + "</error>")
    out.append("</node></noderesults>")
    if baseline_code:
        out.append("<baselineresults><baseline>" + text_element("status_code", baseline_code) +
                   "</baseline></baselineresults>")
    out += ["</executiondetails>", ""]
    return "\n".join(out)


class Progress:
    """The execution-details file of this run, rewritten at every step; each step is also listed
    in the run record so tests need not race the rewrites."""

    def __init__(self, record, control):
        self.record = record
        self.control = control
        # A name of the test's choosing lets a run write again a file that an earlier run left.
        name = control.get("ExecutionDetailsName") or "TARQ_Execution_Details_%s.xml" % record.stamp
        self.path = os.path.join(LOG_DIR, os.path.basename(name))
        self.write_file = control.get("ExecutionDetails", True)
        self.step_seconds = float(control.get("StepSeconds", 0))
        self.first = True
        # Errors stay in every later rewrite: the agent reads the file after the run.
        self.node_error = ""
        self.startup_error = ""

    def step(self, status_code, status_args=None, baseline_code="", node_error="", startup_error=""):
        if not self.first and self.step_seconds > 0:
            time.sleep(self.step_seconds)
        self.first = False
        self.node_error = node_error or self.node_error
        self.startup_error = startup_error or self.startup_error
        if self.write_file:
            write_atomically(self.path, execution_details(status_code, status_args, baseline_code,
                                                          self.node_error, self.startup_error))
        entry = {"StatusCode": status_code, "Time": time.time()}
        if status_args is not None:
            entry["StatusArgs"] = status_args
        if baseline_code:
            entry["BaselineCode"] = baseline_code
        self.record.data["Progress"].append(entry)
        self.record.save()


# ------------------------------------------------------------------ the runs


def debug_log(options, line):
    """The engine's own log in /var/log/tarq and, when the agent names a debug-log folder, its
    debug log in the folder "tarq" inside it."""
    stamp = time.strftime("%Y-%m-%d %H:%M:%S")
    folders = [LOG_DIR]
    if options.get("DEBUGLOGDIR"):
        folders.append(os.path.join(options["DEBUGLOGDIR"], "tarq"))
    for folder in folders:
        try:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "tarq_debug.log"), "a", encoding="utf-8") as f:
                f.write("%s %s\n" % (stamp, line))
        except OSError:
            pass



def held_by_test(operation, when, record):
    """A run the test holds (CHold in tests/support/hold.h), as the host stand-ins are held
    (sim/host/standin.sh): when "<Operation> <point>" ("Deploy middle") matches a shell pattern
    in HOLD_DIR/patterns, the run notes "PID LINE" in held there, tells the test on the named pipe
    events, and waits until the test writes to its own pipe <pid>.fifo."""
    patterns = os.path.join(HOLD_DIR, "patterns")
    line = "%s %s" % (operation, when)
    try:
        with open(patterns, encoding="utf-8") as f:
            wanted = [p.rstrip("\n") for p in f if p.strip()]
    except OSError:
        return
    if not any(fnmatch.fnmatchcase(line, p) for p in wanted):
        return
    fifo = os.path.join(HOLD_DIR, "%d.fifo" % os.getpid())
    try:
        os.mkfifo(fifo)
    except OSError:
        return
    record.set(Held=True)
    with open(os.path.join(HOLD_DIR, "held"), "a", encoding="utf-8") as f:
        f.write("%d %s\n" % (os.getpid(), line))
    events = os.path.join(HOLD_DIR, "events")
    try:
        # Read-write: the open never waits for a reader.
        fd = os.open(events, os.O_RDWR | os.O_NONBLOCK)
        os.write(fd, b"%d\n" % os.getpid())
        os.close(fd)
    except OSError:
        pass
    # Released meanwhile: nothing will write to this run's pipe any more.
    if os.path.exists(patterns):
        with open(fifo, "rb") as pipe:
            pipe.read()
    os.unlink(fifo)
    record.set(Held=False, Released=True)


def faults(control, progress, record, when):
    """The test's hold at this point, then the hang and crash switches: "Hang" (seconds, or true for
    ever) and "Crash" take effect at the point named by "FaultAt" ("start" or "middle", the default)."""
    held_by_test(control.operation, when, record)
    if control.get("FaultAt", "middle") != when:
        return
    hang = control.get("Hang")
    if hang:
        record.set(Hang=True)
        if hang is True:
            while True:
                time.sleep(3600)
        time.sleep(float(hang))
    if control.get("Crash"):
        record.set(Crashed=True)
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGSEGV)


def write_report(path, text, control, record):
    if control.get("NoReport"):
        record.set(Report=None)
        return
    if control.get("GarbledReport"):
        text = text[: len(text) // 2] + "<unclosed attr='"
    write_atomically(path, text)
    record.set(Report=path)


def dry_run(operation, options, control, record, progress):
    source = options.get("SOURCEPATH", "")
    report_dir = options.get("REPORTDIR", "")
    catalogue = read_catalogue(source)
    if catalogue is None:
        progress.step("TARQ.2.0.BaselineNotFound", None, "", "TARQ.2.0.NoBaselineFound")
        record.set(Result="no bundle XML in %s" % source)
        return EXIT_GENERAL_FAILURE
    progress.step("TARQ.2.0.InventoryStarted", None, "TARQ.2.0.BaselineInventoryStarted")
    faults(control, progress, record, "middle")
    analysis = Analysis(source, options, catalogue, control)
    progress.step("TARQ.2.0.InventoryCompleted", ",".join(c.filename for c in analysis.needs_install),
                  "TARQ.2.0.BaselineAnalysisCompleted")
    prefix = "TARQ" if debranded() else "CVNTARQ"
    folder = report_dir
    if control.get("ReportIn") == "temp":
        folder = os.path.join(TEMP_DIR, "localhost")
    write_report(os.path.join(folder, "%s_Combined_Report_%s.xml" % (prefix, record.stamp)),
                 combined_report(analysis), control, record)
    record.set(NeedsInstall=[c.filename for c in analysis.needs_install],
               FailedDependencies=[c.filename for c, _ in analysis.failed])
    return EXIT_SUCCESS if analysis.needs_install else EXIT_UP_TO_DATE


def deploy(options, control, record, progress):
    source = options.get("SOURCEPATH", "")
    catalogue = read_catalogue(source)
    if catalogue is None:
        progress.step("TARQ.2.0.BaselineNotFound", None, "", "TARQ.2.0.NoBaselineFound")
        record.set(Result="no bundle XML in %s" % source)
        return EXIT_GENERAL_FAILURE
    analysis = Analysis(source, options, catalogue, control)
    fail = set(control.get("FailComponents", []))
    installed = analysis.installed
    results = []
    done = []
    failed_any = False
    reboot = False
    progress.step("TARQ.2.0.DeploymentStarted", "", "TARQ.2.0.BaselineDeploymentStarted")
    if len(analysis.needs_install) <= 1:
        faults(control, progress, record, "middle")
    for i, c in enumerate(analysis.needs_install):
        if i == 1:
            faults(control, progress, record, "middle")
        start = time.strftime("%Y-%m-%d %H:%M:%S")
        previous = installed.get(c.name, {}).get("version", "")
        ok = c.filename not in fail
        if ok:
            installed[c.name] = {"version": c.version, "filename": c.filename}
            write_atomically(INSTALLED_FILE, json.dumps(installed, indent=1, sort_keys=True) + "\n")
            reboot = reboot or c.reboot
            code = "SuccessRebootRequired" if c.reboot else "Success"
        else:
            failed_any = True
            code = "FailedToRunComponent"
        done.append(c.filename)
        size = os.path.getsize(os.path.join(source, c.filename))
        results.append([("ComponentName", c.filename), ("ComponentDescription", c.name),
                        ("InstalledVersion", c.version if ok else previous), ("PreviousVersion", previous),
                        ("ResultCode", "1" if ok and c.reboot else ("0" if ok else "3")),
                        ("IsComponentSuccess", "true" if ok else "false"), ("ComponentReturnCode", code),
                        ("ComponentSize", str(size)), ("ComponentInstallTimeInSecs", "1"),
                        ("ComponentStartTime", start), ("ComponentEndTime", time.strftime("%Y-%m-%d %H:%M:%S"))])
        progress.step("TARQ.2.0.DeploymentCompleted", ",".join(done), "TARQ.2.0.BaselineDeploymentInProgress")
    if failed_any:
        code = EXIT_COMPONENT_FAILED
    elif not analysis.needs_install:
        code = EXIT_UP_TO_DATE
    else:
        code = EXIT_REBOOT if reboot else EXIT_SUCCESS
    # "NodeReturnCode" puts any text in the file (a reader's fault case); the exit code stays.
    node_text = str(control.get("NodeReturnCode", code))
    if debranded():
        path = "/var/log/tarq/localhost/TARQ_InstallDetails.xml"
    else:
        path = "/var/cvn/log/localhost/CVNTARQ_InstallDetails.xml"
    write_report(path, install_details(code, node_text, results, analysis), control, record)
    record.set(Installed=[r[0][1] for r in results])
    return code


def main():
    args = sys.argv[1:]
    if args == ["-v"]:
        # Only the "Version" member's switches touch the version query, so that a run's fault
        # never strikes the check that comes before the run.
        data = read_json(CONTROL_FILE, {})
        data = data if isinstance(data, dict) else {}
        own = data.get("Version") if isinstance(data.get("Version"), dict) else {}
        version = own.get("Version", data.get("Version") if isinstance(data.get("Version"), str) else None)
        while own.get("Hang") is True:
            time.sleep(3600)
        if own.get("Hang"):
            time.sleep(float(own["Hang"]))
        banner = own.get("Banner", "Brennic Manager %s" % (version or BUILT_IN_VERSION))
        sys.stdout.write(banner + "\n")
        return int(own.get("ExitCode", 0))

    switches = []
    input_file = None
    bad = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-inputfileenc" and i + 1 < len(args):
            input_file = args[i + 1]
            i += 2
            continue
        if a in KNOWN_SWITCHES:
            switches.append(a)
        else:
            bad.append(a)
        i += 1
    record = RunRecord()
    key, newline = read_key_line()
    record.set(Key=key, KeyEndsWithNewline=newline, Switches=switches, InputFile=input_file)
    control = Control(None)
    progress = Progress(record, control)
    os.makedirs(TEMP_DIR, exist_ok=True)

    if bad or not input_file:
        record.set(Error="bad command line: %s" % " ".join(bad or ["(no -inputfileenc)"]))
        progress.step("TARQ.2.0.InvalidArguments", None, "", "", "TARQ.2.0.InvalidCommandLine")
        record.set(ExitCode=EXIT_BAD_PARAMETER)
        return EXIT_BAD_PARAMETER
    try:
        with open(input_file, "r", encoding="latin-1") as f:
            plain = decrypt_input(f.read(), key)
        options, targets = parse_input(plain)
    except (OSError, ValueError) as e:
        record.set(Error="input file: %s" % e)
        progress.step("TARQ.2.0.InputFileError", None, "", "", "TARQ.2.0.InputFileDecryptionFailed")
        record.set(ExitCode=EXIT_BAD_PARAMETER)
        return EXIT_BAD_PARAMETER
    # The stage dry run overrides the bundle database; the verify dry run does not.
    if options.get("DRYRUN") == "YES":
        operation = "Stage" if "-overridedb" in switches else "Verify"
    else:
        operation = "Deploy"
    control = Control(operation)
    progress.control = control
    record.set(Operation=operation, Plain=plain, Options=options, Targets=targets)
    debug_log(options, "%s run %d started: %s" % (operation, record.number, " ".join(sys.argv[1:])))

    faults(control, progress, record, "start")
    if control.get("StartupError"):
        progress.step("TARQ.2.0.StartupFailed", None, "", "", control.get("StartupError"))
        code = EXIT_GENERAL_FAILURE
    elif operation == "Deploy":
        code = deploy(options, control, record, progress)
    else:
        code = dry_run(operation, options, control, record, progress)
    if control.get("NodeError"):
        progress.step("TARQ.2.0.NodeFailed", None, "", control.get("NodeError"))
    progress.step("TARQ.2.0.ExecutionCompleted", None, "TARQ.2.0.BaselineCompleted")
    code = int(control.get("ExitCode", code))
    debug_log(options, "%s run %d ended with %d" % (operation, record.number, code))
    record.set(ExitCode=code, Ended=time.time())
    return code


if __name__ == "__main__":
    sys.exit(main())
