#!/usr/bin/env python3
"""Flash and RAM of a linked image, per library and module, from the linker's map.

Usage: size_report.py MAP [--modules NAME,...] [--flash-kib N] [--ram-kib N] [--out FILE]

Flash holds code, read-only data and the load image of initialised data; RAM
holds initialised and zeroed data and the main stack. Each input section is
charged to the library (static archive) or object it came from; the C and C++
libraries of the toolchain are named as such.
"""

import argparse
import os
import re
import sys

FLASH_SECTIONS = ('.vectors', '.text', '.rodata', '.ARM.extab', '.ARM.exidx', '.init_array')
RAM_SECTIONS = ('.bss', '.ccm', '.stack')
BOTH_SECTIONS = ('.data',)  # in RAM, loaded from flash

OUTPUT_RE = re.compile(r'^(\.[\w.]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+')
INPUT_RE = re.compile(r'^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$')
INPUT_NAME_ONLY_RE = re.compile(r'^ (\S+)$')
FILL_RE = re.compile(r'^ \*fill\*\s+0x[0-9a-f]+\s+0x([0-9a-f]+)')

TOOLCHAIN = {
    'libc_nano.a': 'C library (newlib-nano)', 'libc.a': 'C library (newlib)',
    'libm.a': 'maths library', 'libstdc++_nano.a': 'C++ library', 'libstdc++.a': 'C++ library',
    'libsupc++_nano.a': 'C++ run-time', 'libsupc++.a': 'C++ run-time', 'libgcc.a': 'compiler run-time',
    'libnosys.a': 'C library system calls (link only)',
}


def owner_of(path):
    """The library (or object) an input section came from."""
    m = re.match(r'^(.*?)\(([^)]*)\)$', path)
    archive = m.group(1) if m else path
    base = os.path.basename(archive)
    if base in TOOLCHAIN:
        return TOOLCHAIN[base]
    if base.startswith('crt') and base.endswith('.o'):
        return 'compiler run-time'
    if base.startswith('lib') and base.endswith('.a'):
        return base[3:-2]
    return os.path.splitext(os.path.splitext(base)[0])[0]


def parse(map_path):
    """Bytes per owner: {owner: [flash, ram]}."""
    pieces = {}  # output section -> [real size, [(owner, size, merged string section)]]
    section = None
    in_map = False
    pending_name = None
    with open(map_path, encoding='utf-8', errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if not in_map:
                in_map = line.startswith('Linker script and memory map')
                continue
            m = OUTPUT_RE.match(line)
            if m or (line and not line.startswith(' ')):
                section = m.group(1) if m else line.split()[0]
                if m:
                    pieces.setdefault(section, [int(line.split()[2], 16), []])
                pending_name = None
                continue
            if section not in pieces:
                continue
            m = FILL_RE.match(line)
            if m:
                pieces[section][1].append(('alignment padding', int(m.group(1), 16), False))
                continue
            m = INPUT_NAME_ONLY_RE.match(line)
            if m and not line.startswith(' *'):
                pending_name = m.group(1)
                continue
            m = INPUT_RE.match(line)
            if m and (m.group(1) or pending_name):
                name = m.group(1) or pending_name
                pending_name = None
                if not name.startswith('*') and not name.startswith('0x'):
                    pieces[section][1].append((owner_of(m.group(4).strip()), int(m.group(3), 16), '.str' in name))
            else:
                pending_name = None

    sizes = {}
    for section, (real, parts) in pieces.items():
        # Merged string sections are listed at their size before merging:
        # their owners share what the merge left, in proportion.
        plain = sum(size for _, size, merged in parts if not merged)
        strings = sum(size for _, size, merged in parts if merged)
        scale = 1.0
        if strings and plain + strings > real:
            scale = max(real - plain, 0) / strings
        shares = [(owner, round(size * scale) if merged else size) for owner, size, merged in parts]
        if scale != 1.0 and shares:
            # Rounding: the last piece takes the difference to the real size.
            owner, share = shares[-1]
            shares[-1] = (owner, share + real - sum(share for _, share in shares))
        for owner, share in shares:
            add(sizes, owner, section, share)
    return sizes


def add(sizes, owner, section, size):
    if size <= 0:
        return
    flash = ram = 0
    if section.startswith(FLASH_SECTIONS):
        flash = size
    elif section.startswith(BOTH_SECTIONS):
        flash = ram = size
    elif section.startswith(RAM_SECTIONS):
        ram = size
    else:
        return
    entry = sizes.setdefault('main stack' if section.startswith('.stack') else owner, [0, 0])
    entry[0] += flash
    entry[1] += ram


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('map')
    ap.add_argument('--modules', default='', help='comma-separated names of the module libraries')
    ap.add_argument('--flash-kib', type=int, default=1024)
    ap.add_argument('--ram-kib', type=int, default=192)
    ap.add_argument('--out', help='also write the report to this file')
    args = ap.parse_args()

    modules = set(filter(None, args.modules.split(',')))
    sizes = parse(args.map)
    if not sizes:
        print(f'size_report: no sections found in {args.map}', file=sys.stderr)
        return 1

    flash_total = sum(v[0] for v in sizes.values())
    ram_total = sum(v[1] for v in sizes.values())
    flash_cap = args.flash_kib * 1024
    ram_cap = args.ram_kib * 1024

    lines = [f'Size of the firmware image by library and module (bytes; flash {args.flash_kib} KiB, '
             f'RAM {args.ram_kib} KiB)',
             f'{"kind":<9} {"name":<44} {"flash":>9} {"RAM":>8}']
    for owner, (flash, ram) in sorted(sizes.items(), key=lambda kv: (-kv[1][0], -kv[1][1], kv[0])):
        if owner in modules:
            kind = 'module'
        elif owner in TOOLCHAIN.values() or owner == 'compiler run-time':
            kind = 'toolchain'
        elif owner in ('main stack', 'alignment padding'):
            kind = '-'
        else:
            kind = 'library'
        lines.append(f'{kind:<9} {owner:<44} {flash:>9} {ram:>8}')
    lines.append(f'{"total":<9} {"":<44} {flash_total:>9} {ram_total:>8}')
    lines.append(f'flash: {flash_total} of {flash_cap} bytes ({100.0 * flash_total / flash_cap:.1f} %), '
                 f'RAM: {ram_total} of {ram_cap} bytes ({100.0 * ram_total / ram_cap:.1f} %, '
                 'the heap not counted)')
    text = '\n'.join(lines) + '\n'
    sys.stdout.write(text)
    if args.out:
        with open(args.out, 'w', encoding='utf-8') as f:
            f.write(text)
    if flash_total > flash_cap or ram_total > ram_cap:
        print('size_report: the image does not fit the chip', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
