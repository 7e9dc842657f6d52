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
  {"hang": true}                    sleep for good
  {"exit": n}                       exit with status n
Without an exit step it exits with 0.
"""
import json
import os
import sys
import time


def mark(name, text=""):
    name = name.replace("{pid}", str(os.getpid()))
    path = os.path.join(os.environ["SD_STAND_IN_DIR"], name)
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def main():
    with open(os.environ["SD_STAND_IN_SCRIPT"]) as f:
        script = json.load(f)
    out = sys.stdout.buffer
    err = sys.stderr.buffer
    for step in script:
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
        elif "hang" in step:
            while True:
                time.sleep(60)
        elif "exit" in step:
            sys.exit(step["exit"])


main()
