#!/usr/bin/env python3
"""Writes a deterministic stand-in for a Dx45 application image.

The drive vendor's images are not available here. The stand-ins have the exact
sizes of the two builds' images and the shape of an application linked for
0x08005000: a vector table whose first word is an initial stack pointer in RAM
and whose second is a Thumb reset address inside the application, followed by
reproducible pseudo-random "code".

Usage:
  make_standin_image.py first|second OUT.bin [--hex OUT.hex] [--elf OUT.elf]
  make_standin_image.py bad FOLDER

--hex writes the same image as Intel HEX (binutils' objcopy converts the
binary); --elf writes it as the 32-bit ARM executable a linker would give: the
code in flash, the tail as initialised data that runs from RAM but is stored
in flash (its physical address), and zero-initialised data with nothing in the
file. `bad` writes the files an image reader must refuse, one per problem.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

APP_START = 0x08005000
STACK_TOP = 0x20020000  # end of RAM
RAM_START = 0x20000000
SIZES = {"first": 73344, "second": 87448}
VECTORS = 98  # core exceptions plus device interrupts
DATA_BYTES = 256  # the image's tail, as a linker places .data's initial values
BSS_BYTES = 0x400
# The largest image the drive takes: its flash ends at 0x08100000.
MAX_IMAGE = 0x08100000 - APP_START


def image(build):
    size = SIZES[build]
    reset_handler = APP_START + 0x400
    words = [STACK_TOP, reset_handler | 1]
    # Exception and interrupt handlers: Thumb addresses spread over the image.
    for n in range(2, VECTORS):
        words.append((APP_START + 0x420 + 8 * n) | 1)
    body = bytearray(struct.pack("<%dI" % len(words), *words))
    marker = ("Dx45 stand-in application, %s build" % build).encode()
    body += marker
    # xorshift32, seeded per build, so each build's image is fixed.
    state = 0x2545F491 if build == "first" else 0x9E3779B9
    while len(body) < size:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        body += struct.pack("<I", state)
    return bytes(body[:size])


def objcopy():
    tool = os.environ.get("OBJCOPY") or shutil.which("objcopy")
    if not tool:
        sys.exit("make_standin_image.py: objcopy not found (apt-get install binutils)")
    return tool


def write_hex(binary_path, hex_path):
    """Intel HEX of the binary, placed at the application's start address."""
    subprocess.run([objcopy(), "-I", "binary", "-O", "ihex", "--change-addresses", hex(APP_START),
                    binary_path, hex_path], check=True)


def elf_executable(data, machine=40, elf_class=1, byte_order=1, extra_segments=()):
    """A 32-bit executable: .text and .data loaded from the file, .bss not.

    objcopy makes only relocatable objects (no program headers) from a binary,
    so the headers are written here, laid out as a linker lays them out.
    """
    endian = "<" if byte_order == 1 else ">"
    text, data_init = data[:-DATA_BYTES], data[-DATA_BYTES:]
    names = b"\0.text\0.data\0.bss\0.shstrtab\0"
    segments = [  # type, vaddr, paddr, bytes, memsz, flags
        (1, APP_START, APP_START, text, len(text), 5),
        (1, RAM_START, APP_START + len(text), data_init, len(data_init), 6),
        (1, RAM_START + len(data_init), RAM_START + len(data_init), b"", BSS_BYTES, 6),
    ] + list(extra_segments)
    header_size, ph_size, sh_size = 52, 32, 40
    offset = header_size + ph_size * len(segments)
    offset = (offset + 15) & ~15
    program_headers, contents, file_offsets = b"", b"", []
    for kind, vaddr, paddr, blob, memsz, flags in segments:
        file_offsets.append(offset + len(contents))
        program_headers += struct.pack(endian + "8I", kind, offset + len(contents), vaddr, paddr,
                                       len(blob), memsz, flags, 4)
        contents += blob
    names_offset = offset + len(contents)
    section_offset = (names_offset + len(names) + 3) & ~3
    sections = struct.pack(endian + "10I", *([0] * 10))
    for name, kind, flags, address, at, size in (
            (1, 1, 6, APP_START, file_offsets[0], len(text)),              # .text: alloc, exec
            (7, 1, 3, RAM_START, file_offsets[1], len(data_init)),         # .data: write, alloc
            (13, 8, 3, RAM_START + len(data_init), file_offsets[2], BSS_BYTES),  # .bss: nobits
            (18, 3, 0, 0, names_offset, len(names))):                      # .shstrtab
        sections += struct.pack(endian + "10I", name, kind, flags, address, at, size, 0, 0, 4, 0)
    ident = b"\x7fELF" + bytes([elf_class, byte_order, 1]) + bytes(9)
    entry = struct.unpack("<I", data[4:8])[0]  # the reset handler
    header = ident + struct.pack(endian + "HHIIIIIHHHHHH", 2, machine, 1, entry, header_size,
                                 section_offset, 0x05000200, header_size, ph_size, len(segments),
                                 sh_size, 5, 4)
    out = header + program_headers
    out += bytes(offset - len(out)) + contents + names
    out += bytes(section_offset - len(out)) + sections
    return out


def hex_records(address, data):
    """Intel HEX lines (extended linear address, then 16-byte data records)."""
    def record(kind, offset, payload):
        raw = bytes([len(payload), offset >> 8 & 0xFF, offset & 0xFF, kind]) + payload
        return ":" + (raw + bytes([-sum(raw) & 0xFF])).hex().upper() + "\n"
    lines = record(4, 0, struct.pack(">H", address >> 16))
    for at in range(0, len(data), 16):
        lines += record(0, (address + at) & 0xFFFF, data[at:at + 16])
    return lines


def write_bad_files(folder):
    """One file per refusal, each with the stand-in's shape but for its fault."""
    good = image("first")
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        binary = os.path.join(scratch, "good.bin")
        with open(binary, "wb") as out:
            out.write(good)
        write_hex(binary, os.path.join(scratch, "good.hex"))
        with open(os.path.join(scratch, "good.hex")) as source:
            good_hex = source.read().splitlines(keepends=True)

    def save(name, content):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content if isinstance(content, bytes) else content.encode())

    end_of_file = good_hex[-1]
    save("empty.bin", b"")
    # Line 3: its checksum byte off by one.
    spoiled = good_hex[2].rstrip("\n")
    spoiled = spoiled[:-2] + "%02X" % ((int(spoiled[-2:], 16) + 1) & 0xFF) + "\n"
    save("checksum.hex", "".join(good_hex[:2] + [spoiled] + good_hex[3:]))
    # Line 4: a letter that is no hex digit.
    bad_line = good_hex[3][:9] + "G" + good_hex[3][10:]
    save("syntax.hex", "".join(good_hex[:3] + [bad_line] + good_hex[4:]))
    save("x86.elf", elf_executable(good, machine=62))
    save("elf64.elf", elf_executable(good, elf_class=2))
    save("big-endian.elf", elf_executable(good, byte_order=2))
    # A full-chip image: a bootloader's 20 KiB in front of the application.
    bootloader = struct.pack("<II", STACK_TOP, 0x08000401) + bytes(0x5000 - 8)
    save("full-chip.hex",
         hex_records(0x08000000, bootloader) + "".join(good_hex[:-1]) + end_of_file)
    # One byte beyond the drive's flash.
    save("too-large.bin", good + bytes(MAX_IMAGE + 1 - len(good)))
    # A second copy of the vector table's first record, one byte changed.
    changed = bytearray(good[:16])
    changed[8] ^= 0xFF
    save("overlap.hex",
         "".join(good_hex[:-1]) + hex_records(APP_START, bytes(changed)) + end_of_file)
    # A raw binary whose first word is no stack pointer (what --force lets through).
    save("vectors.bin", struct.pack("<I", 0x08020000) + good[4:])
    # The HardFault handler (word 3) just past the image's last byte.
    save("handler-outside.bin",
         good[:12] + struct.pack("<I", (APP_START + len(good)) | 1) + good[16:])
    # The whole application linked for 0x08010000: erased flash at the start address.
    save("past-start.hex", hex_records(0x08010000, good) + end_of_file)
    # A loadable segment in the bootloader's region.
    below = (1, 0x08004000, 0x08004000, b"\1" * 16, 16, 5)
    save("below.elf", elf_executable(good, extra_segments=[below]))


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "bad":
        write_bad_files(args[1])
        return
    if len(args) < 2 or args[0] not in SIZES or len(args) % 2 != 0:
        sys.exit(__doc__.split("\n\n")[2])
    build, binary_path, options = args[0], args[1], dict(zip(args[2::2], args[3::2]))
    if not set(options) <= {"--hex", "--elf"}:
        sys.exit(__doc__.split("\n\n")[2])
    data = image(build)
    with open(binary_path, "wb") as out:
        out.write(data)
    if "--hex" in options:
        write_hex(binary_path, options["--hex"])
    if "--elf" in options:
        with open(options["--elf"], "wb") as out:
            out.write(elf_executable(data))


if __name__ == "__main__":
    main()
