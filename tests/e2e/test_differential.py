#!/usr/bin/env python3
"""stubsim against Stub32.exe under Wine on generated packages (see
differential.py): 40 packages, four Wine runs at a time. The seed is fixed,
so that a run repeats the last one; DIFFERENTIAL_SEED picks another, and
scripts/differential.sh N SEED runs more."""

import json
import os
import unittest

import differential

COUNT = int(os.environ.get("DIFFERENTIAL_COUNT", "40"))
SEED = int(os.environ.get("DIFFERENTIAL_SEED", "20261221"))


class Differential(unittest.TestCase):

    def test_stubsim_answers_as_the_stub_does(self):
        found = differential.run(COUNT, SEED)
        self.assertEqual(found, [], "\n".join(json.dumps(d, default=str) for d in found))


if __name__ == "__main__":
    unittest.main()
