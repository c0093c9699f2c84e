"""The tube of curve comparisons checked against pyfunnel, the funnel method's reference
implementation: the same error at every candidate point, on curves of many shapes, grids and
tolerances."""

import itertools
import os

import pytest

numpy = pytest.importorskip("numpy")
pyfunnel = pytest.importorskip("pyfunnel", reason="pyfunnel does not install here")
from talvor import funnel  # noqa: E402
from talvor.tolerance import Tolerance  # noqa: E402

pytestmark = pytest.mark.once


def shapes(x):
    """Curves of x that a simulation writes: steps, ramps, plateaus, oscillations, spikes."""
    return {
        "step": numpy.where(x >= 4.0, 2.0, -1.0),
        "ramp then plateau": numpy.minimum(x, 6.0) * 0.5,
        "oscillation": numpy.sin(3.0 * x),
        "damped": numpy.exp(-0.3 * x) * numpy.cos(5.0 * x),
        "saw": (x % 2.5) - 1.0,
        "spike": numpy.where(numpy.abs(x - 5.0) < 0.15, 10.0, 0.0),
        "large": 1e5 + 3e3 * numpy.sin(x),
        "signed": x * numpy.cos(x),
        # A jump at an event: the value before it and after it written at the same x.
        "event": numpy.where(numpy.arange(len(x)) > numpy.searchsorted(x, 4.0), 3.0, 0.5),
    }


def grids(rng):
    """Reference and candidate x: the same, a shifted copy, a finer one, random ones."""
    even = numpy.linspace(0.0, 10.0, 201)
    random = numpy.sort(rng.uniform(0.0, 10.0, 300))
    random[[0, -1]] = 0.0, 10.0
    # pyfunnel asks for the same first and last x.
    shifted = even + 0.03
    shifted[[0, -1]] = 0.0, 10.0
    events = numpy.insert(even, [80, 150], [4.0, 7.5])
    return {
        "same grid": (even, even),
        "events": (events, numpy.insert(even, 81, 4.02)),
        "events in both": (events, events),
        "finer": (even, numpy.linspace(0.0, 10.0, 733)),
        "coarser": (numpy.linspace(0.0, 10.0, 1001), even),
        "random": (even, random),
        "shifted in time": (even, shifted),
    }


# Widths that put no box edge on a grid point: on a vertical edge of the tube talvor takes the
# tube's full height (the boundary belongs to the tube), pyfunnel the height on one side.
TOLERANCES = [
    Tolerance(atol=0.05, x_atol=0.045),
    Tolerance(atol=0.01, rtol=0.02, x_rtol=0.01),
    Tolerance(range_rtol=0.02, x_range_rtol=0.004),
    Tolerance(atol=0.2),
    Tolerance(x_atol=0.29, atol=1e-3),
]


def pyfunnel_errors(x_reference, y_reference, x_candidate, y_candidate, tolerance, folder):
    status = pyfunnel.compareAndReport(
        list(x_reference), list(y_reference), list(x_candidate), list(y_candidate),
        str(folder), atolx=tolerance.x_atol, atoly=tolerance.atol, ltolx=tolerance.x_rtol,
        ltoly=tolerance.rtol, rtolx=tolerance.x_range_rtol, rtoly=tolerance.range_rtol)
    assert status == 0
    table = numpy.loadtxt(os.path.join(folder, "errors.csv"), delimiter=",", skiprows=1,
                          ndmin=2)
    # The file holds the numbers to 15 digits.
    numpy.testing.assert_allclose(table[:, 0], x_candidate, rtol=1e-14, atol=1e-14)
    return table[:, 1]


def talvor_errors(x_reference, y_reference, x_candidate, y_candidate, tolerance):
    geometry = funnel.Geometry(x_reference, tolerance.half_widths(x_reference), x_candidate)
    reference = y_reference[None, :]
    heights = funnel.straightened(x_reference, reference, tolerance.half_heights(reference))
    upper, lower = funnel.envelopes(geometry, reference + heights, reference - heights)
    return funnel.errors(y_candidate[None, :], upper, lower)[0]


def test_the_errors_are_pyfunnels_on_curves_of_many_shapes(tmp_path):
    rng = numpy.random.default_rng(20261221)
    curves = points = failing = 0
    for (grid_name, (x_reference, x_candidate)), tolerance in itertools.product(
            grids(rng).items(), TOLERANCES):
        references = shapes(x_reference)
        # The candidate: the same curve, moved a little along x and y, with noise here and
        # there, so that some points lie outside and most inside.
        moved = shapes(x_candidate - 0.02)
        for name in references:
            noise = rng.normal(0.0, 0.02, len(x_candidate)) * (rng.random(len(x_candidate)) < 0.1)
            y_candidate = moved[name] * 1.01 + noise * numpy.ptp(references[name])
            folder = tmp_path / f"{curves}"
            expected = pyfunnel_errors(x_reference, references[name], x_candidate, y_candidate,
                                       tolerance, folder)
            found = talvor_errors(x_reference, references[name], x_candidate, y_candidate,
                                  tolerance)
            # pyfunnel widens every box by 1e-10 along x, which moves a steep side of the
            # tube by that much; its files hold 15 digits.
            scale = max(1.0, float(numpy.abs(references[name]).max()))
            apart = numpy.diff(x_reference) > 0
            steepest = float(numpy.abs(numpy.diff(references[name])[apart]
                                       / numpy.diff(x_reference)[apart]).max())
            where = f"{name} on the {grid_name} grid with {tolerance}"
            numpy.testing.assert_allclose(found, expected, rtol=0,
                                          atol=1e-9 * scale + 2e-10 * steepest, err_msg=where)
            curves += 1
            points += len(x_candidate)
            failing += int((expected > 0).sum())
    # Both outcomes are well represented.
    assert curves == 315 and failing > points // 20 and failing < points // 2
    print(f"agreement with pyfunnel: {curves} curves, {points} points, {failing} outside")
