"""Quick start: the batching policy decides how a query batch is cut."""

from nuvaro_engine.kernels import _batching

for n_queries in (10, 5000, 20000):
    width = _batching.resolve_batch_size(n_queries, 4096)
    threads = _batching.resolve_num_threads(True, n_queries)
    print(f"{n_queries} queries: chunks of {width}, up to {threads} threads")
