"""The checks of `tessel doctor`: what on this machine makes an adapter fail
later in vague ways (no access to its node, a udev rule not applied,
ModemManager probing it, no setserial, no real-time priority for the loop's
threads, USB autosuspend, a module from another install), each with its fix.

It only reads files: it never opens an adapter's node (a bare open and close
may hang the adapter's line up) and changes nothing. Every path it reads lies
under `Roots`, so that tests can hand it prepared trees.
"""

from __future__ import annotations

import os
import re
import resource
import shutil
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

import tessel

OK = "ok"
FAIL = "fail"
UNKNOWN = "unknown"

# The real-time priority the library's update-loop threads ask for (SCHED_FIFO).
LOOP_REALTIME_PRIORITY = 10
CAP_SYS_NICE = 23
# Where udev reads rules from, in its order; /usr/local is not among them.
RULE_FOLDERS = ("etc/udev/rules.d", "run/udev/rules.d", "usr/lib/udev/rules.d", "lib/udev/rules.d")
UNREAD_RULE_FOLDERS = ("usr/local/lib/udev/rules.d",)
LIBRARY_FOLDERS = ("usr/lib", "usr/local/lib", "lib")
RELOAD_RULES = ("sudo udevadm control --reload && "
                "sudo udevadm trigger --action=add --subsystem-match=tty")


@dataclass(frozen=True)
class Roots:
    """Where the checks look: device nodes, sysfs, and the rest of the file
    system (/etc, /usr/lib, /run, /proc)."""

    dev: str = "/dev"
    sys: str = "/sys"
    root: str = "/"

    def under(self, path: str) -> Path:
        return Path(self.root) / path.lstrip("/")


@dataclass
class Check:
    name: str
    status: str
    detail: str
    fix: Optional[str] = None

    def line(self) -> str:
        label = {OK: "ok  ", FAIL: "FAIL", UNKNOWN: "??  "}[self.status]
        fix = f"; fix: {self.fix}" if self.fix else ""
        return f"{label} {self.name}: {self.detail}{fix}"

    def document(self) -> dict:
        return {"check": self.name, "status": self.status, "detail": self.detail, "fix": self.fix}


@dataclass
class Adapter:
    """An adapter node as tessel.adapters() lists it, with what stat() shows."""

    node: str
    by_id: Optional[str]
    serial: Optional[str]
    holder_pid: Optional[int]
    holder_command: Optional[str]
    info: Optional[os.stat_result] = None


@dataclass
class Machine:
    """What the checks read once: groups, users, the udev rule."""

    roots: Roots
    groups: dict[int, tuple[str, list[str]]] = field(default_factory=dict)  # gid -> name, members
    users: dict[int, tuple[str, int]] = field(default_factory=dict)  # uid -> name, primary gid
    rule: Optional[Path] = None
    rule_group: Optional[str] = None
    rule_mode: Optional[int] = None

    def group_name(self, gid: int) -> str:
        return self.groups.get(gid, (str(gid), []))[0]

    def user_name(self) -> str:
        return self.users.get(os.getuid(), (str(os.getuid()), 0))[0]


# ---- reading the machine -----------------------------------------------------


def _table(path: Path) -> Iterator[list[str]]:
    try:
        text = path.read_text()
    except OSError:
        return
    for line in text.splitlines():
        if line and not line.startswith("#"):
            yield line.split(":")


def read_machine(roots: Roots) -> Machine:
    machine = Machine(roots)
    for fields in _table(roots.under("etc/group")):
        if len(fields) >= 4 and fields[2].isdigit():
            machine.groups[int(fields[2])] = (fields[0], [m for m in fields[3].split(",") if m])
    for fields in _table(roots.under("etc/passwd")):
        if len(fields) >= 4 and fields[2].isdigit() and fields[3].isdigit():
            machine.users[int(fields[2])] = (fields[0], int(fields[3]))
    machine.rule = _find_rule(roots, RULE_FOLDERS)
    if machine.rule is not None:
        text = machine.rule.read_text(errors="replace")
        group = re.search(r'GROUP="([^"]+)"', text)
        mode = re.search(r'MODE="([0-7]+)"', text)
        machine.rule_group = group.group(1) if group else None
        machine.rule_mode = int(mode.group(1), 8) if mode else None
    return machine


def _find_rule(roots: Roots, folders: Sequence[str]) -> Optional[Path]:
    """A rules file in `folders` that matches the adapter's USB id."""
    for folder in folders:
        for rules in sorted(roots.under(folder).glob("*.rules")):
            try:
                text = rules.read_text(errors="replace")
            except OSError:
                continue
            if re.search(r'idVendor}=="0069"', text) and re.search(r'idProduct}=="1000"', text):
                return rules
    return None


def find_adapters(roots: Roots) -> list[Adapter]:
    found = []
    for listed in tessel.adapters(dev=roots.dev, sys=roots.sys):
        adapter = Adapter(listed["node"], listed["by_id"], listed["serial"], listed["pid"],
                          listed["command"])
        try:
            adapter.info = os.stat(adapter.node)
        except OSError:
            adapter.info = None
        found.append(adapter)
    return found


def _usb_device_folder(roots: Roots, node: str) -> Path:
    """The adapter's USB device in sysfs: the folder above its interface."""
    name = os.path.basename(node)
    return Path(os.path.realpath(Path(roots.sys, "class/tty", name, "device"))).parent


def _udev_properties(roots: Roots, info: os.stat_result) -> Optional[str]:
    """udev's record of the node (its properties as E: lines), if udev made one."""
    path = roots.under(f"run/udev/data/c{os.major(info.st_rdev)}:{os.minor(info.st_rdev)}")
    try:
        return path.read_text(errors="replace")
    except OSError:
        return None


def _running(roots: Roots, command: str) -> Optional[int]:
    for comm in roots.under("proc").glob("[0-9]*/comm"):
        try:
            if comm.read_text().strip() == command:
                return int(comm.parent.name)
        except OSError:
            continue
    return None


# ---- the checks --------------------------------------------------------------


def check_adapters(adapters: Sequence[Adapter], device: Optional[str]) -> Check:
    if not adapters:
        where = f"{device} is not one" if device else "none found"
        return Check("adapters", FAIL,
                     f"no Tessel adapter ({where}: no /dev/ttyACM<n> whose sysfs alias begins "
                     "with usb:v0069p1000)",
                     "plug the adapter in and look for 0069:1000 in `lsusb`; another cable or "
                     "port if it is not there")
    shown = []
    for adapter in adapters:
        link = f"by-id {adapter.by_id}" if adapter.by_id else "no by-id link (is udev running?)"
        shown.append(f"{adapter.node} ({link})")
    return Check("adapters", OK, ", ".join(shown))


def check_access(machine: Machine, adapter: Adapter) -> Check:
    info = adapter.info
    name = f"access {adapter.node}"
    if info is None:
        return Check(name, FAIL, "the node cannot be looked at", "replug the adapter")
    group = machine.group_name(info.st_gid)
    owner = machine.users.get(info.st_uid, (str(info.st_uid), 0))[0]
    shown = f"{owner}:{group} {stat.S_IMODE(info.st_mode):04o}"
    if not stat.S_ISCHR(info.st_mode):
        return Check(name, FAIL, f"{adapter.node} is not a character device ({shown})",
                     "replug the adapter")
    user = machine.user_name()
    if os.access(adapter.node, os.R_OK | os.W_OK):
        return Check(name, OK, f"{shown}, {user} may read and write it")
    if not info.st_mode & stat.S_IRGRP or not info.st_mode & stat.S_IWGRP:
        return Check(name, FAIL, f"{shown}: its group may not read and write it",
                     f"the udev rule sets {machine.rule_group or 'dialout'} "
                     f"{machine.rule_mode or 0o660:04o}; apply it: {RELOAD_RULES} (or replug)")
    members = machine.groups.get(info.st_gid, ("", []))[1]
    listed = user in members or machine.users.get(os.getuid(), ("", -1))[1] == info.st_gid
    if listed:
        return Check(name, FAIL, f"{shown}: {user} was added to {group}, but this login "
                                 "started before that",
                     "log out and in again (or run `newgrp " + group + "`)")
    return Check(name, FAIL, f"{shown}: {user} is not in the group {group}",
                 f"sudo usermod -aG {group} {user}, then log out and in again")


def check_rule_installed(machine: Machine) -> Check:
    if machine.rule is not None:
        return Check("udev rule", OK, f"{machine.rule} ({machine.rule_group or '?'} "
                                      f"{machine.rule_mode or 0:04o}, ModemManager told to "
                                      "leave the adapter alone)")
    unread = _find_rule(machine.roots, UNREAD_RULE_FOLDERS)
    if unread is not None:
        return Check("udev rule", FAIL, f"{unread} is where udev does not look",
                     f"sudo cp {unread} /etc/udev/rules.d/ && {RELOAD_RULES}, then replug")
    return Check("udev rule", FAIL, "no rule for the adapter (60-tessel.rules) in "
                                    "/etc/udev/rules.d or /usr/lib/udev/rules.d",
                 "install the package (it brings the rule), or sudo cp packaging/60-tessel.rules "
                 f"/etc/udev/rules.d/ && {RELOAD_RULES}; then replug")


def check_rule_applied(machine: Machine, adapter: Adapter) -> Optional[Check]:
    """None when there is no rule to compare with (check_rule_installed says so)."""
    if machine.rule is None or adapter.info is None:
        return None
    name = f"udev rule on {adapter.node}"
    info = adapter.info
    group = machine.group_name(info.st_gid)
    mode = stat.S_IMODE(info.st_mode)
    wanted_group = machine.rule_group or group
    wanted_mode = machine.rule_mode if machine.rule_mode is not None else mode
    if group == wanted_group and mode == wanted_mode:
        return Check(name, OK, f"applied ({group} {mode:04o})")
    return Check(name, FAIL, f"not applied: the node is {group} {mode:04o}, the rule says "
                             f"{wanted_group} {wanted_mode:04o} (rules not reloaded since it "
                             "was installed, or the adapter was plugged in before)",
                 f"{RELOAD_RULES}, or replug the adapter")


def check_lock(adapter: Adapter) -> Check:
    name = f"lock {adapter.node}"
    if not adapter.holder_pid:
        return Check(name, OK, "free")
    who = f"{adapter.holder_pid} ({adapter.holder_command})" if adapter.holder_command \
        else str(adapter.holder_pid)
    return Check(name, FAIL, f"in use by {who}: one program at a time can use an adapter",
                 f"end that program (kill {adapter.holder_pid}) or use another adapter")


def check_modem_manager(machine: Machine, adapters: Sequence[Adapter]) -> list[Check]:
    pid = _running(machine.roots, "ModemManager")
    if pid is None:
        return [Check("ModemManager", OK, "not running")]
    checks = []
    for adapter in adapters:
        name = f"ModemManager on {adapter.node}"
        properties = _udev_properties(machine.roots, adapter.info) if adapter.info else None
        if properties is not None and "E:ID_MM_DEVICE_IGNORE=1" in properties.splitlines():
            checks.append(Check(name, OK, f"running ({pid}); the node carries "
                                          "ID_MM_DEVICE_IGNORE=1, so it leaves the adapter alone"))
        else:
            checks.append(Check(name, FAIL,
                                f"running ({pid}) and the node lacks ID_MM_DEVICE_IGNORE=1: it "
                                "probes the adapter for about 10 s after each plug, and its AT "
                                "commands reach the adapter as frames",
                                f"apply the udev rule: {RELOAD_RULES} (or replug); or sudo "
                                "systemctl disable --now ModemManager"))
    return checks or [Check("ModemManager", OK, f"running ({pid}); no adapter to check its "
                                                "ignore flag on")]


def check_setserial(search_path: Optional[str]) -> Check:
    found = shutil.which("setserial", path=search_path)
    if found:
        return Check("setserial", OK, f"{found}: the library sets low_latency on the node it "
                                      "opens (with access to it, see above)")
    return Check("setserial", FAIL, "not installed: the library cannot set low_latency on the "
                                    "node, so the kernel may pass the adapter's replies on later",
                 "sudo apt-get install setserial")


def _effective_capabilities() -> int:
    try:
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("CapEff:"):
                return int(line.split()[1], 16)
    except (OSError, ValueError):
        pass
    return 0


def check_realtime(machine: Machine) -> Check:
    soft, _hard = resource.getrlimit(resource.RLIMIT_RTPRIO)
    if _effective_capabilities() & (1 << CAP_SYS_NICE):
        return Check("real-time priority", OK, f"CAP_SYS_NICE: the loop's threads run at "
                                               f"SCHED_FIFO {LOOP_REALTIME_PRIORITY}")
    if soft == resource.RLIM_INFINITY or soft >= LOOP_REALTIME_PRIORITY:
        return Check("real-time priority", OK, f"RLIMIT_RTPRIO {soft}: the loop's threads run "
                                               f"at SCHED_FIFO {LOOP_REALTIME_PRIORITY}")
    user = machine.user_name()
    return Check("real-time priority", FAIL,
                 f"RLIMIT_RTPRIO is {soft} and no CAP_SYS_NICE: the 100 Hz loop's threads run at "
                 "normal priority, late on a busy machine",
                 f"add the line `{user} - rtprio {LOOP_REALTIME_PRIORITY}` to "
                 "/etc/security/limits.conf (or `@dialout - rtprio "
                 f"{LOOP_REALTIME_PRIORITY}` for the group) and log in again; a systemd "
                 f"service takes LimitRTPRIO={LOOP_REALTIME_PRIORITY}; a program of your own "
                 "can be given the capability: sudo setcap cap_sys_nice+ep PROGRAM")


def check_autosuspend(machine: Machine, adapter: Adapter) -> Check:
    name = f"autosuspend {adapter.node}"
    control = _usb_device_folder(machine.roots, adapter.node) / "power" / "control"
    try:
        value = control.read_text().strip()
    except OSError:
        return Check(name, UNKNOWN, f"cannot tell: no {control}")
    if value == "on":
        return Check(name, OK, f"off ({control} is on)")
    return Check(name, FAIL, f"on ({control} is {value}): the kernel may suspend the idle "
                             "adapter, and its first replies after waking come late",
                 f"echo on | sudo tee {control}; for good, a udev rule: ACTION==\"add\", "
                 "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0069\", ATTR{idProduct}==\"1000\", "
                 "ATTR{power/control}=\"on\"")


def _installed_library_versions(roots: Roots) -> dict[str, str]:
    """Installed shared Tessel libraries: path -> MAJOR.MINOR from the file name."""
    found = {}
    for folder in LIBRARY_FOLDERS:
        for library in [*roots.under(folder).glob("libtessel.so.*"),
                        *roots.under(folder).glob("*/libtessel.so.*")]:
            match = re.fullmatch(r"libtessel\.so\.(\d+)\.(\d+)(\.\d+)?", library.name)
            if match and not library.is_symlink():
                found[str(library)] = f"{match.group(1)}.{match.group(2)}"
    return found


def check_module(machine: Machine) -> Check:
    module = Path(tessel.__file__).resolve().parent
    mine = ".".join(tessel.__version__.split(".")[:2])
    interpreter = f"Python {sys.version_info.major}.{sys.version_info.minor} ({sys.executable})"
    detail = f"tessel {tessel.__version__} (library v{mine}) from {module}, for {interpreter}"
    others = {path: version for path, version in _installed_library_versions(machine.roots).items()
              if version != mine}
    if others:
        path, version = next(iter(others.items()))
        return Check("module", FAIL,
                     f"{detail}, but the library installed at {path} is {version}: the module "
                     "loaded belongs to another install",
                     "use one install: remove the other (`cmake --build BUILD --target "
                     "uninstall` for a `cmake --install`, `apt-get remove orv-can-flasher` for "
                     "the package), or unset PYTHONPATH if it points at an old build")
    return Check("module", OK, detail)


def run_checks(roots: Roots = Roots(), device: Optional[str] = None,
               search_path: Optional[str] = None) -> list[Check]:
    """Every check, in the order a user fixes them: the adapter, access,
    the udev rule, the lock, ModemManager, setserial, priority, autosuspend,
    the module. `device` limits them to one adapter (its node or by-id link)."""
    machine = read_machine(roots)
    adapters = find_adapters(roots)
    if device is not None:
        wanted = os.path.realpath(device)
        adapters = [a for a in adapters if os.path.realpath(a.node) == wanted]
    checks = [check_adapters(adapters, device)]
    per_adapter: list[Callable[[Machine, Adapter], Optional[Check]]] = [
        check_access, lambda m, a: check_lock(a)]
    for adapter in adapters:
        checks += [c for c in (check(machine, adapter) for check in per_adapter) if c]
    checks.append(check_rule_installed(machine))
    checks += [c for c in (check_rule_applied(machine, a) for a in adapters) if c]
    checks += check_modem_manager(machine, adapters)
    checks.append(check_setserial(search_path))
    checks.append(check_realtime(machine))
    checks += [check_autosuspend(machine, a) for a in adapters]
    checks.append(check_module(machine))
    return checks


def failed(checks: Sequence[Check]) -> bool:
    return any(check.status == FAIL for check in checks)
