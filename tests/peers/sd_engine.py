#!/usr/bin/python3
"""Stand-in for the image engine: does what the JSON list in $SD_STAND_IN_SCRIPT says, in order.

Steps (one key each, besides "total" and "tail" of "redraws"):
  {"out": text} / {"err": text}     write the text to standard output / error
  {"out_hex": hex}                  write raw bytes to standard output
  {"redraws": n, "total": t}        n bar states "|==| i/t - 1.23s/it", each after a CR
  {"mark": name}                    create $SD_STAND_IN_DIR/name (the test sees how far it got);
                                    "{pid}" in a name stands for the engine's process id
  {"wait": name}                    wait until $SD_STAND_IN_DIR/name exists
  {"fork": name}                    start a grandchild that sleeps; its pid goes into the mark name
  {"argv": name}                    write argv (without the program), the folder and the pid
  {"picture": text}                 write the text as the picture at the path after "-o"
  {"png": text, "cut": n}           the same after a PNG signature, "{seed}" standing for the value
                                    after "-s"; with "cut" only the first n bytes of it
  {"hang": true}                    sleep for good
  {"exit": n}                       exit with status n
Any step with "when": flag runs only when argv holds that flag. "{seq}" in a mark name stands for
the lowest number from 1 not yet taken by such a mark, so runs in a row log in order.
Without an exit step it exits with 0.
"""
import json
import os
import sys
import time


def mark(name, text=""):
    name = name.replace("{pid}", str(os.getpid()))
    folder = os.environ["SD_STAND_IN_DIR"]
    if "{seq}" in name:
        seq = 1
        while os.path.exists(os.path.join(folder, name.replace("{seq}", str(seq)))):
            seq += 1
        name = name.replace("{seq}", str(seq))
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def main():
    with open(os.environ["SD_STAND_IN_SCRIPT"]) as f:
        script = json.load(f)
    out = sys.stdout.buffer
    err = sys.stderr.buffer
    for step in script:
        if "when" in step and step["when"] not in sys.argv[1:]:
            continue
        if "out" in step:
            out.write(step["out"].encode())
            out.flush()
        elif "err" in step:
            err.write(step["err"].encode())
            err.flush()
        elif "out_hex" in step:
            out.write(bytes.fromhex(step["out_hex"]))
            out.flush()
        elif "redraws" in step:
            total = step.get("total", step["redraws"])
            for i in range(1, step["redraws"] + 1):
                out.write(b"\r|==| %d/%d - 1.23s/it" % (i, total))
                out.flush()
            out.write(b"\n")
            out.flush()
        elif "mark" in step:
            mark(step["mark"])
        elif "wait" in step:
            path = os.path.join(os.environ["SD_STAND_IN_DIR"], step["wait"])
            while not os.path.exists(path):
                time.sleep(0.01)
        elif "fork" in step:
            pid = os.fork()
            if pid == 0:
                while True:
                    time.sleep(60)
            mark(step["fork"], str(pid))
        elif "argv" in step:
            mark(step["argv"], json.dumps({"argv": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid()}))
        elif "picture" in step:
            with open(sys.argv[sys.argv.index("-o") + 1], "wb") as f:
                f.write(step["picture"].encode())
        elif "png" in step:
            seed = sys.argv[sys.argv.index("-s") + 1] if "-s" in sys.argv else ""
            data = b"\x89PNG\r\n\x1a\n" + step["png"].replace("{seed}", seed).encode()
            if "cut" in step:
                data = data[: step["cut"]]
            with open(sys.argv[sys.argv.index("-o") + 1], "wb") as f:
                f.write(data)
        elif "hang" in step:
            while True:
                time.sleep(60)
        elif "exit" in step:
            sys.exit(step["exit"])


main()
