"""`tessel view`: the update loop run, the drives served live to a browser."""

from __future__ import annotations

import argparse
from typing import Optional, Sequence

import tessel
from tessel import arguments, buses, loop, reconnect, view, view_buses
from tessel.commands.common import message, open_adapter, subcommand
from tessel.commands.options import drive_ids, motion_of, motion_options, motion_over_buses
from tessel.failures import EXIT_OK, ToolFailure, UsageError
from tessel.freshness import Freshness, watch


def add_parser(subparsers: argparse._SubParsersAction,
               common: Sequence[argparse.ArgumentParser]) -> None:
    parser = subcommand(subparsers, "view",
                        "run the update loop and serve a live page of the drives to a browser "
                        "(plots, newest values, stale drives, loop figures) until Ctrl-C; the "
                        "page controls nothing",
                        "tessel view 10 11 --enable --mode velocity --velocity 1", common)
    drive_ids(parser)
    parser.add_argument("--seconds", type=arguments.positive_seconds,
                        help="stop after this long instead of at Ctrl-C")
    reconnect.add_option(parser)
    parser.add_argument("--port", type=arguments.port_number, default=view.DEFAULT_PORT,
                        help=f"the port to serve the page on (default {view.DEFAULT_PORT}; "
                             "0: any free one); the page's address is printed first")
    parser.add_argument("--bind", default=view.DEFAULT_BIND, metavar="ADDR",
                        help=f"the address to listen on (default {view.DEFAULT_BIND}: this "
                             "computer only; from another one, through an SSH tunnel: ssh -L "
                             f"{view.DEFAULT_PORT}:127.0.0.1:{view.DEFAULT_PORT} robot). Any "
                             "other address (0.0.0.0: every network) lets everyone who can "
                             "reach this computer watch the drives: the page has no password "
                             "and no encryption, though it controls nothing")
    parser.add_argument("--stale-after", type=arguments.positive_seconds, metavar="SECONDS",
                        help="end the run (exit 1) when a drive has had no fresh record for "
                             "this long (default: keep running, the drive shown stale)")
    motion_options(parser)
    parser.set_defaults(run=run, several_adapters=True)


def run(args: argparse.Namespace) -> int:
    plan = buses.loop_plan(args)  # refused before anything is sent
    if not buses.single_adapter(args, plan):
        if args.reconnect:
            raise UsageError("--reconnect goes with the drives of one adapter")
        return view_buses.run_view(args, plan, motion_over_buses(args))
    reconnect.refuse_with_motion(args)
    motion = motion_of(args)
    watching = reconnect.Reconnecting(args, open_adapter, message)
    feeds: list[view.Feed] = []
    server: Optional[view.ViewServer] = None
    ending = "the run ended: its time was up"

    def session(adapter: tessel.Tessel, seconds: Optional[float]) -> None:
        nonlocal server
        if server is None:
            # Listening before the loop starts: a port in use is refused
            # before a drive is touched.
            try:
                server = view.ViewServer(args.bind, args.port)
            except view.ListenError as error:
                raise UsageError(str(error)) from None
            print("\n".join(server.urls), flush=True)
            if server.exposure:
                message(f"warning: {server.exposure}")
            server.serve()
        with loop.update_loop(adapter, args.ids, motion, args.stops) as drives:
            freshness = Freshness(adapter, drives, args.stale_after)
            feed = view.Feed(adapter, drives, freshness, server.hub, args.stale_after,
                             after=feeds[-1] if feeds else None)
            feeds.append(feed)
            feed.start()
            try:
                watch(freshness, seconds, feed.each_period)
            finally:
                feed.stop()

    try:
        watching.run(session, lambda text: feeds[-1].adapter_gone(text),
                     lambda seconds: feeds[-1].each_period(seconds), lambda _text: None)
    except (ToolFailure, tessel.TesselError, KeyboardInterrupt) as error:
        # A stop signal says here what became of the drives.
        ending = f"the run ended: {str(error) or 'interrupted'}"
        raise
    finally:
        # Only now, with the loop ended and the drives disabled, is the
        # page told so.
        if server is not None:
            server.close(ending)
    return EXIT_OK
