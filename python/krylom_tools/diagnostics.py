"""The warning classes of krylom_tools.

All are RuntimeWarning subclasses, so a filter on RuntimeWarning still
catches them; a filter on the class catches exactly the package's own.
"""

__all__ = ["AccuracyWarning", "KrylomWarning", "RangeWarning", "StepLimitWarning"]


class KrylomWarning(RuntimeWarning):
    """Base class of the warnings krylom_tools gives."""


class AccuracyWarning(KrylomWarning):
    """w was computed, but not to the accuracy asked for: the message names
    the accuracy the run can vouch for."""


class StepLimitWarning(KrylomWarning):
    """The step budget (max_steps) was spent before the end time: w is the
    result at the time reached."""


class RangeWarning(KrylomWarning):
    """w left the range of double precision: it underflowed to zero or grew
    beyond the largest double (IEEE results, as NumPy gives them)."""
