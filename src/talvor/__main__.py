import sys

from talvor.cli import main

sys.exit(main())
