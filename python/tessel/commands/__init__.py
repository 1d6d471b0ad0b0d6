"""The tool's subcommands, a module each: `add_parser(subparsers, common)`
registers the subcommand, `run(args)` runs it and answers the exit status."""
