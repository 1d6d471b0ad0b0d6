"""`tessel doctor` on prepared trees: a machine with everything in place
passes every check; each fault on its own fails exactly its check, names its
fix and ends with exit 1. Run as root and as an unprivileged user (nobody)."""

from __future__ import annotations

import fcntl
import json
import os
import resource
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, Iterator, Optional, Sequence

import pytest

import tessel
from conftest import REPOSITORY, folder_for_anyone

DIALOUT = 20
NOBODY = 65534
ALIAS = "usb:v0069p1000d0100dc02dsc00dp00ic02isc02ip01in00\n"
# A character device that opens harmlessly (/dev/null's numbers), so that a
# test can hold its lock; the doctor never opens a node itself.
NODE_DEVICE = os.makedev(1, 3)
USB = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2"
Change = Callable[[Path], None]

needs_root = pytest.mark.skipif(os.geteuid() != 0,
                                reason="prepared trees need mknod and setpriv (root)")


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def healthy_tree(tree: Path) -> Path:
    """A machine on which every check passes: the adapter at ttyACM0 as the
    kernel, udev and the package leave it."""
    interface = tree / USB / "1-2:1.0"
    write(interface / "modalias", ALIAS)
    write(tree / USB / "serial", "TSL12345\n")
    write(tree / USB / "power/control", "on\n")
    (interface / "tty/ttyACM0").mkdir(parents=True)
    os.symlink("../../../1-2:1.0", interface / "tty/ttyACM0/device")
    (tree / "sys/class/tty").mkdir(parents=True)
    os.symlink(f"../../../{USB}/1-2:1.0/tty/ttyACM0", tree / "sys/class/tty/ttyACM0")
    (tree / "dev/serial/by-id").mkdir(parents=True)
    os.mknod(tree / "dev/ttyACM0", 0o660 | 0o020000, NODE_DEVICE)
    os.chown(tree / "dev/ttyACM0", 0, DIALOUT)
    os.chmod(tree / "dev/ttyACM0", 0o660)
    os.symlink("../../ttyACM0", tree / "dev/serial/by-id/usb-ORV_Tessel_TSL12345-if00")
    write(tree / "etc/group", f"root:x:0:\ndialout:x:{DIALOUT}:\nnogroup:x:{NOBODY}:\n")
    write(tree / "etc/passwd", f"root:x:0:0:root:/root:/bin/sh\n"
                               f"nobody:x:{NOBODY}:{NOBODY}:nobody:/:/usr/sbin/nologin\n")
    rule = tree / "usr/lib/udev/rules.d/60-tessel.rules"
    rule.parent.mkdir(parents=True)
    shutil.copy(REPOSITORY / "packaging/60-tessel.rules", rule)
    write(tree / f"run/udev/data/c{os.major(NODE_DEVICE)}:{os.minor(NODE_DEVICE)}",
          "E:ID_MM_DEVICE_IGNORE=1\nE:ID_SERIAL_SHORT=TSL12345\n")
    (tree / "proc").mkdir()
    major_minor = ".".join(tessel.__version__.split(".")[:2])
    write(tree / f"usr/lib/x86_64-linux-gnu/libtessel.so.{major_minor}.0", "")
    write(tree / "bin/setserial", "#!/bin/sh\n").chmod(0o755)
    return tree


def open_to_nobody(tree: Path, top: Path) -> None:
    """Every folder from `top` down to the tree and within it: nobody must reach it."""
    folder = tree
    while True:
        folder.chmod(0o755)
        if folder == top:
            break
        folder = folder.parent
    for path, folders, _files in os.walk(tree):
        for name in folders:
            os.chmod(os.path.join(path, name), 0o755)


def doctor(tree: Path, *options: str, user: Optional[Sequence[str]] = None,
           module: Optional[Path] = None,
           rtprio: Optional[int] = None) -> subprocess.CompletedProcess:
    """`tessel doctor` on the tree; `user` are setpriv's options to run it
    as another user, who imports the module from `module` (a copy that user
    can read), `rtprio` a real-time priority limit to lower it to."""
    command = [sys.executable, "-m", "tessel", "doctor", "--tree", str(tree), *options]
    if user is not None:
        command = [shutil.which("setpriv") or "setpriv", *user, "--", *command]

    def limits() -> None:
        if rtprio is not None:
            resource.setrlimit(resource.RLIMIT_RTPRIO, (rtprio, rtprio))

    environment = dict(os.environ, PATH=str(tree / "bin"))
    environment.pop("TESSEL_DEVICE", None)
    if user is not None:
        assert module is not None, "another user reads the module from a copy it can reach"
        environment["PYTHONPATH"] = str(module)
    return subprocess.run(command, capture_output=True, text=True, timeout=60, env=environment,
                          preexec_fn=limits)


def failing(run: subprocess.CompletedProcess) -> list[str]:
    return [line for line in run.stdout.splitlines() if line.startswith("FAIL")]


# nobody, given CAP_SYS_NICE (the limit cannot be raised without privilege
# of its own), in no group or in dialout; the last in dialout without it.
NOBODY_IDS = ["--reuid", str(NOBODY), "--regid", str(NOBODY)]
NICE = ["--inh-caps", "+sys_nice", "--ambient-caps", "+sys_nice"]
AS_NOBODY = [*NOBODY_IDS, "--clear-groups", *NICE]
AS_NOBODY_IN_DIALOUT = [*NOBODY_IDS, "--groups", str(DIALOUT), *NICE]
AS_PLAIN_NOBODY_IN_DIALOUT = [*NOBODY_IDS, "--groups", str(DIALOUT)]


@pytest.fixture
def tree() -> Iterator[Path]:
    # Not under pytest's folders, which may lie where only their owner reaches.
    top = folder_for_anyone("tessel-doctor-")
    try:
        made = healthy_tree(top / "tree")
        open_to_nobody(made, top)
        yield made
    finally:
        shutil.rmtree(top)


def mm_running(tree: Path) -> None:
    write(tree / "proc/4242/comm", "ModemManager\n")


@needs_root
@pytest.mark.parametrize("change, user, rtprio", [
    (None, None, None),
    (None, AS_NOBODY_IN_DIALOUT, None),
    (mm_running, None, None),  # running, but the rule's flag keeps it away
], ids=["root", "nobody-in-dialout", "modemmanager-told-off"])
def test_a_machine_with_everything_in_place_passes(tree: Path, module_for_anyone: Path,
                                                    change: Optional[Change],
                                                    user: Optional[list[str]],
                                                    rtprio: Optional[int]) -> None:
    if change:
        change(tree)
    run = doctor(tree, user=user, module=module_for_anyone, rtprio=rtprio)
    assert run.returncode == 0, run.stdout + run.stderr
    assert not failing(run)
    link = f"{tree}/dev/serial/by-id/usb-ORV_Tessel_TSL12345-if00"
    assert f"ok   adapters: {tree}/dev/ttyACM0 (by-id {link})" in run.stdout.splitlines()
    assert f"ok   autosuspend {tree}/dev/ttyACM0: off" in run.stdout


def other_vendor(tree: Path) -> None:
    write(tree / USB / "1-2:1.0/modalias", ALIAS.replace("v0069", "v1234"))


def no_rule(tree: Path) -> None:
    (tree / "usr/lib/udev/rules.d/60-tessel.rules").unlink()


def rule_where_udev_does_not_look(tree: Path) -> None:
    rule = tree / "usr/local/lib/udev/rules.d/60-tessel.rules"
    rule.parent.mkdir(parents=True)
    (tree / "usr/lib/udev/rules.d/60-tessel.rules").rename(rule)


def rule_not_applied(tree: Path) -> None:
    os.chown(tree / "dev/ttyACM0", 0, 0)
    os.chmod(tree / "dev/ttyACM0", 0o600)


def mm_without_flag(tree: Path) -> None:
    mm_running(tree)
    write(tree / f"run/udev/data/c{os.major(NODE_DEVICE)}:{os.minor(NODE_DEVICE)}",
          "E:ID_SERIAL_SHORT=TSL12345\n")


def no_setserial(tree: Path) -> None:
    (tree / "bin/setserial").unlink()


def autosuspend(tree: Path) -> None:
    write(tree / USB / "power/control", "auto\n")


def library_of_another_install(tree: Path) -> None:
    write(tree / "usr/local/lib/libtessel.so.9.4.0", "")


def added_to_dialout_after_login(tree: Path) -> None:
    write(tree / "etc/group", f"root:x:0:\ndialout:x:{DIALOUT}:nobody\nnogroup:x:{NOBODY}:\n")


# One fault each: the check that fails, and words of its fix.
FAULTS = [
    ("no-adapter", other_vendor, None, None, "adapters", "plug the adapter in"),
    ("not-in-dialout", None, AS_NOBODY, None, "access",
     "sudo usermod -aG dialout nobody, then log out and in"),
    ("login-before-joining", added_to_dialout_after_login, AS_NOBODY, None, "access",
     "log out and in again (or run `newgrp dialout`)"),
    ("no-rule", no_rule, None, None, "udev rule",
     "sudo cp packaging/60-tessel.rules /etc/udev/rules.d/"),
    ("rule-unread", rule_where_udev_does_not_look, None, None, "udev rule",
     "/usr/local/lib/udev/rules.d/60-tessel.rules /etc/udev/rules.d/"),
    ("rule-not-applied", rule_not_applied, None, None, "udev rule on",
     "sudo udevadm control --reload"),
    ("modemmanager", mm_without_flag, None, None, "ModemManager on",
     "sudo systemctl disable --now ModemManager"),
    ("no-setserial", no_setserial, None, None, "setserial", "sudo apt-get install setserial"),
    ("no-rtprio", None, AS_PLAIN_NOBODY_IN_DIALOUT, 0, "real-time priority",
     "`nobody - rtprio 10` to /etc/security/limits.conf"),
    ("autosuspend", autosuspend, None, None, "autosuspend", "echo on | sudo tee"),
    ("another-install", library_of_another_install, None, None, "module", "--target uninstall"),
]


@needs_root
@pytest.mark.parametrize("change, user, rtprio, check, fix", [row[1:] for row in FAULTS],
                         ids=[row[0] for row in FAULTS])
def test_each_fault_alone_fails_its_check_with_its_fix(tree: Path, module_for_anyone: Path,
                                                       change: Optional[Change],
                                                       user: Optional[list[str]],
                                                       rtprio: Optional[int], check: str,
                                                       fix: str) -> None:
    if change:
        change(tree)
    run = doctor(tree, user=user, module=module_for_anyone, rtprio=rtprio)
    assert run.returncode == 1, run.stdout + run.stderr
    [line] = failing(run)
    name = line[len("FAIL "):].split(":")[0]
    assert name == check or name.startswith(f"{check} {tree}/dev/ttyACM0"), line
    assert "; fix: " in line and fix in line.split("; fix: ")[1], line


@needs_root
def test_a_held_node_names_its_holder(tree: Path) -> None:
    with open(tree / "dev/ttyACM0", "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        run = doctor(tree, "--json")
    assert run.returncode == 1
    document = json.loads(run.stdout)
    assert not document["ok"]
    [lock] = [check for check in document["checks"] if check["status"] == "fail"]
    assert lock["check"] == f"lock {tree}/dev/ttyACM0"
    assert lock["detail"].startswith(f"in use by {os.getpid()} (")
    assert lock["fix"].startswith(f"end that program (kill {os.getpid()})")


@needs_root
@pytest.mark.parametrize("device, adapters_line", [
    ("dev/serial/by-id/usb-ORV_Tessel_TSL12345-if00", "ok   adapters: {tree}/dev/ttyACM0 "),
    ("dev/ttyACM7", "FAIL adapters: no Tessel adapter ({tree}/dev/ttyACM7 is not one"),
])
def test_device_chooses_the_adapter_checked(tree: Path, device: str, adapters_line: str) -> None:
    run = doctor(tree, "--device", str(tree / device))
    assert adapters_line.format(tree=tree) in run.stdout
    assert run.returncode == (0 if adapters_line.startswith("ok") else 1)
