"""The drive tool's subcommands, a module each (the single-drive commands,
rows of one table, share one). Each module has `add_parser(subparsers,
common)`, which registers its subcommand with `run` as its default, and
`run(args) -> int`, which runs it and answers its exit status; cli.py lists
the modules and assembles them. `common` and `options` hold what they share.
`args.stops` is the run's stopping.StopSignals, installed before `run` is
called: a command that must not be cut short holds the stop signals with it."""
