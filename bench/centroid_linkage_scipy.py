# Runs SciPy's centroid linkage on the points a benchmark wrote, timing only the linkage.
#   centroid_linkage_scipy.py <points file: float64 rows> <count> <dimension> <merges out>
# Prints "seconds <t> baseline_kb <peak before> peak_kb <peak after>".
import resource
import sys
import time

import numpy as np
from scipy.cluster.hierarchy import linkage

path, count, dimension, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
points = np.fromfile(path, dtype=np.float64).reshape(count, dimension)
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
merges = linkage(points, method="centroid")
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
merges.astype(np.float64).tofile(out)
print(f"seconds {seconds} baseline_kb {baseline} peak_kb {peak}")
