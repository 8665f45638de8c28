#!/usr/bin/env python3
"""tarn_pivot as a Raspberry Pi user would write it in Python, standard library only.

    python3 tarn_pivot.py server|client

Same log lines byte for byte as the C++ program (UTC time stamp with
milliseconds, blue [INFO] tag, colour escapes written directly), the same
usage text and exit status, an asyncio worker that checks the run state
every 30 ms, and SIGINT/SIGTERM/SIGHUP as a stop request.

Left out, because the benchmark compares what both programs do in the server
role: no GPIO and no test button (`client` behaves like `server`), no
fatal-error reports beyond Python's own tracebacks, no stack-overflow guard,
no UTF-8 check of the arguments.
"""

import asyncio
import logging
import signal
import sys
import time

POLL_PERIOD = 0.030  # seconds

IDLE, BUTTON_PRESSED, RESERVED, TERMINATE = range(4)

# ANSI escapes, written directly.
RESET = "\x1b[0m"
BOLD = "\x1b[1m"
ITALIC = "\x1b[3m"
BLUE = "\x1b[34m"
GREY = "\x1b[90m"

BANNER = f"{BOLD}{BLUE}tarn{RESET} started"
LABEL = f"{ITALIC}{GREY}tarn:{RESET}"
FINAL_LINE = "🚩 program terminated"
USAGE = "No arguments given, possible choices: [ client | server ]"

log = logging.getLogger("tarn_pivot")


def setup_logging():
    # The same bytes whatever the locale.
    sys.stdout.reconfigure(encoding="utf-8")
    formatter = logging.Formatter(
        f"%(asctime)s.%(msecs)03d {BLUE}[%(levelname)s]{RESET} %(message)s",
        datefmt="%Y-%m-%d, %H:%M:%S",
    )
    formatter.converter = time.gmtime  # UTC, whatever TZ says
    handler = logging.StreamHandler(sys.stdout)  # flushes every record
    handler.setFormatter(formatter)
    log.addHandler(handler)
    log.setLevel(logging.INFO)


class RunState:
    def __init__(self):
        self.value = IDLE


async def worker(state):
    log.info(f"{LABEL} Starting task")
    while state.value != TERMINATE:
        await asyncio.sleep(POLL_PERIOD)
    log.info(f"{LABEL} task stopped")


async def run():
    state = RunState()

    def stop():
        state.value = TERMINATE

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        loop.add_signal_handler(sig, stop)
    await asyncio.create_task(worker(state))


def main():
    setup_logging()
    log.info(BANNER)
    role = sys.argv[1] if len(sys.argv) > 1 else None
    if role not in ("client", "server"):
        print(USAGE + "\n", flush=True)
        return 0
    asyncio.run(run())
    log.info(FINAL_LINE)
    return 0


if __name__ == "__main__":
    sys.exit(main())
