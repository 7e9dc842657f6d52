#!/usr/bin/env python3
"""Embeds compiled SPIR-V modules into C++: one function a module, returning its words.

usage: embed_spirv.py NAMESPACE OUT.h OUT.cpp MODULE.spv...
A module's function is named after its file (pattern.spv -> pattern()).
"""
import os
import struct
import sys


def main():
    namespace, header, source, *modules = sys.argv[1:]
    names = []
    bodies = []
    for path in modules:
        name = os.path.splitext(os.path.basename(path))[0].replace("-", "_")
        data = open(path, "rb").read()
        if len(data) % 4 or struct.unpack_from("<I", data)[0] != 0x07230203:
            sys.exit(f"embed_spirv: {path} is not a SPIR-V module")
        words = struct.unpack(f"<{len(data) // 4}I", data)
        lines = ",\n".join(
            "    " + ", ".join(f"0x{w:08x}" for w in words[i:i + 8]) for i in range(0, len(words), 8))
        bodies.append(f"const std::uint32_t k_{name}[] = {{\n{lines}}};\n"
                      f"}}  // namespace\n\n"
                      f"std::span<const std::uint32_t> {name}() {{ return k_{name}; }}\n")
        names.append(name)
    decls = "\n".join(f"std::span<const std::uint32_t> {n}();" for n in names)
    out_h = ("#pragma once\n// Generated from the compiled shaders; do not edit.\n\n"
             "#include <cstdint>\n#include <span>\n\n"
             f"namespace {namespace} {{\n\n{decls}\n\n}}  // namespace {namespace}\n")
    out_cpp = (f"// Generated from the compiled shaders; do not edit.\n"
               f"#include \"{os.path.basename(header)}\"\n\nnamespace {namespace} {{\n"
               + "".join(f"namespace {{\n{b}" for b in bodies)
               + f"\n}}  // namespace {namespace}\n")
    for path, text in ((header, out_h), (source, out_cpp)):
        with open(path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
