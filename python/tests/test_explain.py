"""velquist.explain: the score of each comparison is velquist.scores', and
what it says of the stages holds together; FVC2002 pairs from $VELQUIST_DATA
when it is present."""

import math
import os
import unittest

import velquist
from velquist import Reached

FINGER = [(100, 100, 0, 1), (140, 110, 30, 2), (180, 95, 60, 1), (120, 150, 90, 2), (165, 160, 120, 1),
          (200, 140, 150, 2), (110, 200, 180, 1), (150, 210, 210, 2), (195, 205, 20, 1), (130, 250, 50, 2),
          (175, 255, 80, 1)]


def turned(minutiae, units, dx, dy):
    """The finger turned about (150, 175) by units of 1.5 degrees and shifted."""
    a = units * 1.5 * math.pi / 180
    out = []
    for x, y, d, k in minutiae:
        u, v = x - 150, y - 175
        out.append((round(150 + u * math.cos(a) - v * math.sin(a)) + dx,
                    round(175 + u * math.sin(a) + v * math.cos(a)) + dy, (d + units) % 240, k))
    return out


def fvc(count):
    root = os.path.join(os.environ.get("VELQUIST_DATA", ""), "fvc2002", "DB1_B")
    if not os.path.isdir(root):
        return []
    return [velquist.read_file(os.path.join(root, "%d_%d.iso" % (101 + k // 8, 1 + k % 8)))[0] for k in range(count)]


class ExplainTest(unittest.TestCase):
    def check_coherent(self, e):
        self.assertEqual(e.reached, Reached.SCORED)
        self.assertEqual(e.score, min(e.raw_score, 2047))
        self.assertEqual(len(e.record_moved), len(e.record))
        for c in e.accepted:
            self.assertTrue(c.consistent)
            self.assertEqual((e.pairs[c.record_pair].end_a, e.pairs[c.record_pair].end_b), (c.record_a, c.record_b))
            for p, r in ((c.probe_a, c.record_a), (c.probe_b, c.record_b)):
                dx, dy = e.probe[p].x - e.record_moved[r].x, e.probe[p].y - e.record_moved[r].y
                self.assertLessEqual(max(abs(dx), abs(dy)), 16)
                self.assertLessEqual(dx * dx + dy * dy, 361)
        self.assertEqual(len(e.accepted) > 0, e.raw_score > 0)

    def test_score_is_the_scores_one(self):
        probe = velquist.record_from_minutiae(FINGER)
        records = [velquist.record_from_minutiae(turned(FINGER, u, 30, -20)) for u in (0, 10, 235)]
        records += fvc(16)
        for probe_ in [probe] + records:
            want = velquist.scores(probe_, records)
            for k, record in enumerate(records):
                with self.subTest(record=k):
                    e = velquist.explain(probe_, record)
                    self.assertEqual(e.raw_score, want[k])
                    if e.reached == Reached.SCORED:
                        self.check_coherent(e)

    def test_a_turned_finger_is_turned_back(self):
        e = velquist.explain(velquist.record_from_minutiae(FINGER),
                             velquist.record_from_minutiae(turned(FINGER, 10, 30, -20)))
        self.check_coherent(e)
        self.assertIn(e.rotation, (229, 230, 231))   # turned back by 10 units, give or take one
        self.assertEqual(len(e.accepted), len(e.correspondences))

    def test_unusable_sides(self):
        good = velquist.record_from_minutiae(FINGER)
        self.assertEqual(velquist.explain(bytes(512), good).reached, Reached.PROBE_UNUSABLE)
        e = velquist.explain(good, bytes(512))
        self.assertEqual((e.reached, e.score, e.record, e.correspondences), (Reached.RECORD_UNUSABLE, 0, [], []))
        self.assertEqual(len(e.probe), len(FINGER))
        with self.assertRaises(velquist.BadArgument):
            velquist.explain(good, bytes(511))


if __name__ == "__main__":
    unittest.main()
