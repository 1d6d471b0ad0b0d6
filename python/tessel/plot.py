"""Plots a recording made by `tessel record`, as recording.read_recording reads
it: one panel per quantity, one line per drive, time on the x axis. Drawn
without a display (the Agg backend) and saved where the user asked.
"""

from __future__ import annotations

from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.axes import Axes  # noqa: E402
from matplotlib.ticker import FuncFormatter, MaxNLocator  # noqa: E402

from tessel.recording import RecordedDrive, Row  # noqa: E402


# Column, panel label. The library converts no units: values are the drive's own.
PANELS = (
    ("position", "position\n(drive units)"),
    ("velocity", "velocity\n(drive units/s)"),
    ("torque", "torque\n(drive units)"),
    ("status_word", "status word"),
)


MAX_STATUS_TICKS = 8


def figure_of(recording: dict[RecordedDrive, list[Row]]) -> Figure:
    figure, axes = plt.subplots(len(PANELS), 1, sharex=True, figsize=(8, 8),
                                constrained_layout=True)
    for panel, (column, label) in zip(axes, PANELS):
        # A status word holds until the next reply; the quantities are joined up.
        style = "steps-post" if column == "status_word" else "default"
        # By id; a recording over several adapters by ADAPTER:ID.
        ordered = sorted(recording.items(), key=lambda item: (str(item[0]) if isinstance(
            item[0], str) else f"{item[0]:06d}"))
        for index, (drive_id, rows) in enumerate(ordered):
            times = [row.seconds for row in rows]
            # Each drive's line is narrower than the one before it and drawn over
            # it: drives with the same values (two idle torques) stay visible.
            width = 1.2 + 1.3 * (len(ordered) - 1 - index)
            measured, = panel.plot(times, [getattr(row, column) for row in rows],
                                   label=f"drive {drive_id}", drawstyle=style, linewidth=width,
                                   zorder=3)
            targets = [getattr(row, f"{column}_target", None) for row in rows]
            if any(target is None for target in targets):
                continue
            # Dashed, wide and pale, beneath the measured line in its colour: where
            # the drive holds its target the thin line runs inside the wide one
            # and both stay visible.
            panel.plot(times, targets, label=f"drive {drive_id} target",
                       color=measured.get_color(), linestyle=(0, (4, 3)), linewidth=width + 2.3,
                       alpha=0.45, drawstyle="steps-post", zorder=2)
        panel.set_ylabel(label)
        panel.grid(True, alpha=0.3)
    show_status_words(axes[-1], {row.status_word for rows in recording.values() for row in rows})
    axes[0].legend(loc="best")
    axes[0].set_title("Update replies")
    axes[-1].set_xlabel("time since the recording started (s)")
    return figure


def show_status_words(panel: Axes, words: set[int]) -> None:
    """A status word is a set of bits, not a quantity: ticks at the words that
    occur (in hexadecimal) rather than at round numbers between them."""
    if len(words) <= MAX_STATUS_TICKS:
        panel.set_yticks(sorted(words))
        panel.set_ylim(min(words) - 0.5, max(words) + 0.5)
    else:
        panel.yaxis.set_major_locator(MaxNLocator(integer=True))
    panel.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{int(round(value)):#06x}"))


def image_formats() -> set[str]:
    """The file extensions the picture can be written as."""
    figure = plt.figure()
    try:
        return set(figure.canvas.get_supported_filetypes())
    finally:
        plt.close(figure)


def plot_recording(recording: dict[RecordedDrive, list[Row]], out: Path) -> None:
    figure = figure_of(recording)
    figure.savefig(out, dpi=100)
    plt.close(figure)
