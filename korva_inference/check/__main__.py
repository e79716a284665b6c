import sys

from korva_inference.check import main

sys.exit(main())
