"""``python3 -m tessel``: the drive tool."""

import sys

from tessel.cli import main

sys.exit(main())
