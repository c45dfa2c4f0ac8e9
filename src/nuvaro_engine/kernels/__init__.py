"""Native compute kernels: batching policy, squared-L2 top-k, quantisation, term presence."""
