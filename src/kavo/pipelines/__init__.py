# The public pipelines and steps, gathered from the modules of this package as each one lands.
__all__ = []
