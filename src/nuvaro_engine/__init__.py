"""nuvaro_engine: in-process similarity search over texts, vectors or both."""

__version__ = "0.1.0"

__all__ = ["NuvaroEngine"]


def __getattr__(name):
    # Public classes load their native modules on first use, not at package import.
    if name == "NuvaroEngine":
        from nuvaro_engine._engines import NuvaroEngine

        return NuvaroEngine
    raise AttributeError(f"module 'nuvaro_engine' has no attribute {name!r}")
