// The live page of `tessel view`: takes the tool's batches from /events and
// shows them as plots (uPlot), a table of each drive's newest values and the
// loop figures. It sends nothing back: the page can only watch.
"use strict";

(function () {
  // A row as the tool sends it, the columns of `tessel record`'s CSV. Over
  // several adapters the drive column holds the drive's name, ADAPTER:ID.
  const TIME = 0, DRIVE = 1, STATUS = 5;
  const CSV_HEADER = "time_s,drive_id,position,velocity,torque,status_word," +
    "position_target,velocity_target,torque_target";
  // The CSV of `tessel record` over several adapters: the adapter first.
  const BUS_CSV_HEADER = "adapter," + CSV_HEADER;
  // Quantity, its row column, its target's row column, its axis label.
  const QUANTITIES = [
    ["position", 2, 6, "position (drive units)"],
    ["velocity", 3, 7, "velocity (drive units/s)"],
    ["torque", 4, 8, "torque (drive units)"],
  ];
  const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b",
                   "#e377c2", "#7f7f7f", "#bcbd22", "#393b79", "#637939", "#843c39", "#7b4173"];
  // Records of one reply are read within microseconds of each other: rows
  // closer than this share a point of the plots' time axis.
  const SAME_CYCLE_S = 0.002;
  const PLOT_HEIGHT = 200;

  const $ = (id) => document.getElementById(id);
  let run = null;        // what the hello said: adapter, ids, history length
  let lines = new Map(); // the table's line of each drive, by its name
  let rows = [];         // every row of the last historyS seconds, in time order
  let axis = null;       // the rows merged per cycle, in the plots' shape
  let plots = [];
  let latest = 0;        // the newest time the tool has reported
  let lastBatch = -1;
  let missed = 0;
  let paused = null;     // the window frozen by the pause button, or null
  let drawPending = false;
  let source = null;

  function windowSeconds() {
    const value = Number($("window").value);
    return Number.isFinite(value) && value > 0 ? Math.min(value, run ? run.historyS : 60) : 10;
  }

  // --- the plots' data: one time axis, a measured and a target series per drive
  function emptyAxis() {
    const columns = () => run.ids.map(() => []);
    return {
      x: [],
      measured: QUANTITIES.map(columns),
      target: QUANTITIES.map(columns),
    };
  }

  function addToAxis(row) {
    const slot = run.ids.indexOf(row[DRIVE]);
    if (slot < 0) return;
    const last = axis.x.length - 1;
    const joins = last >= 0 && row[TIME] - axis.x[last] < SAME_CYCLE_S &&
      axis.measured[0][slot][last] === null;
    if (!joins) {
      axis.x.push(row[TIME]);
      for (const group of [axis.measured, axis.target])
        for (const quantity of group) for (const column of quantity) column.push(null);
    }
    const at = axis.x.length - 1;
    QUANTITIES.forEach(([, column, targetColumn], q) => {
      axis.measured[q][slot][at] = row[column];
      axis.target[q][slot][at] = row[targetColumn];
    });
  }

  function forget(before) {
    let dropRows = 0;
    while (dropRows < rows.length && rows[dropRows][TIME] < before) dropRows++;
    if (dropRows) rows.splice(0, dropRows);
    let dropPoints = 0;
    while (dropPoints < axis.x.length && axis.x[dropPoints] < before) dropPoints++;
    if (!dropPoints) return;
    axis.x.splice(0, dropPoints);
    for (const group of [axis.measured, axis.target])
      for (const quantity of group) for (const column of quantity) column.splice(0, dropPoints);
  }

  function firstAtOrAfter(times, value) {
    let low = 0, high = times.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (times[middle] < value) low = middle + 1; else high = middle;
    }
    return low;
  }

  function makePlots() {
    const box = $("plots");
    box.textContent = "";
    plots = QUANTITIES.map(([name, , , label]) => {
      const series = [{ label: "time (s)" }];
      run.ids.forEach((id, slot) => {
        const colour = COLOURS[slot % COLOURS.length];
        series.push({ label: `drive ${id}`, stroke: colour, width: 1.5, spanGaps: true,
                      points: { show: false } });
      });
      run.ids.forEach((id, slot) => {
        const colour = COLOURS[slot % COLOURS.length];
        series.push({ label: `drive ${id} target`, stroke: colour + "99", width: 2.5,
                      dash: [8, 6], spanGaps: true, points: { show: false } });
      });
      const figure = document.createElement("figure");
      figure.setAttribute("aria-label", `${name} plot: one line per drive, targets dashed`);
      box.appendChild(figure);
      return new uPlot({
        title: name,
        width: plotWidth(),
        height: PLOT_HEIGHT,
        scales: { x: { time: false } },
        axes: [{ label: "time (s)" }, { label: label, size: 70 }],
        series: series,
      }, [[]].concat(series.slice(1).map(() => [])), figure);
    });
  }

  function plotWidth() {
    return Math.max(320, $("plots").clientWidth - 8);
  }

  function shownRange() {
    if (paused) return paused;
    const end = latest;
    return { start: Math.max(0, end - windowSeconds()), end: end };
  }

  function draw() {
    drawPending = false;
    if (!run || paused) return;
    const range = shownRange();
    const from = firstAtOrAfter(axis.x, range.start);
    const x = axis.x.slice(from);
    plots.forEach((plot, q) => {
      const data = [x];
      for (const column of axis.measured[q]) data.push(column.slice(from));
      for (const column of axis.target[q]) data.push(column.slice(from));
      plot.batch(() => {
        plot.setData(data, false);
        plot.setScale("x", { min: range.start, max: Math.max(range.end, range.start + 0.1) });
      });
    });
  }

  function scheduleDraw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(draw);
  }

  // --- the text: table, figures, state line
  // How the page names a drive: its id, or ADAPTER:ID over several adapters.
  function driveName(drive) {
    return drive.adapter === undefined ? String(drive.id) : `${drive.adapter}:${drive.id}`;
  }

  function showDrives(drives) {
    const body = $("drives").tBodies[0];
    for (const drive of drives) {
      const name = driveName(drive);
      let line = lines.get(name);
      if (!line) {
        line = document.createElement("tr");
        line.dataset.drive = name;
        lines.set(name, line);
        for (const name of ["id", "position", "velocity", "torque", "status", "age", "state"]) {
          const cell = document.createElement(name === "id" ? "th" : "td");
          if (name === "id") cell.scope = "row";
          cell.className = name;
          line.appendChild(cell);
        }
        body.appendChild(line);
      }
      const set = (name, text) => { line.querySelector(`.${name}`).textContent = text; };
      set("id", name);
      set("position", decimal(drive.position));
      set("velocity", decimal(drive.velocity));
      set("torque", decimal(drive.torque));
      set("status", statusWordText(drive.status_word));
      set("age", `${Math.round(drive.age_s * 1000)} ms`);
      set("state", drive.fresh ? "fresh" : "stale");
      line.classList.toggle("stale", !drive.fresh);
    }
  }

  // As the tool writes a status word everywhere: hexadecimal, four digits (0x0101).
  function statusWordText(word) {
    return `0x${word.toString(16).padStart(4, "0")}`;
  }

  // null: a value JSON has no number for (NaN, infinite).
  function decimal(value) {
    return value === null ? "not a number" : value.toFixed(4);
  }

  // One adapter's figures by name; several adapters': each one's, by its name.
  function showFigures(figures) {
    const several = Boolean(run.adapters);
    const names = several ? Object.keys(figures[run.adapters[0].name] || {}) : Object.keys(figures);
    for (const name of names) {
      const cell = $(name);
      if (!cell) continue;
      cell.textContent = several
        ? run.adapters.map((bus) => `${bus.name} ${(figures[bus.name] || {})[name]}`).join(", ")
        : String(figures[name]);
    }
    $("missed").textContent = String(missed);
  }

  function say(text) {
    $("state").textContent = text;
  }

  function take(batch) {
    if (lastBatch >= 0 && batch.batch > lastBatch + 1) missed += batch.batch - lastBatch - 1;
    lastBatch = batch.batch;
    for (const row of batch.rows) {
      rows.push(row);
      addToAxis(row);
    }
    latest = Math.max(latest, batch.time, rows.length ? rows[rows.length - 1][TIME] : 0);
    forget(latest - run.historyS);
    showDrives(batch.drives);
    showFigures(batch.figures);
    const stale = batch.drives.filter((drive) => !drive.fresh).map(driveName);
    // The adapter gone (unplugged): the values shown are its last, every one stale.
    document.body.classList.toggle("adapter-gone", Boolean(batch.adapterGone || batch.busFault));
    if (batch.adapterGone) {
      say(`${batch.adapterGone[0].toUpperCase()}${batch.adapterGone.slice(1)}; every value shown is stale.`);
    } else if (batch.busFault) {
      // One of several buses failed (its text names it): the run ends.
      say(`${batch.busFault}; the run ends.`);
    } else {
      say(`Running for ${latest.toFixed(1)} s` +
          (stale.length ? `; stale: drive ${stale.join(", ")}.` : "; every drive fresh."));
    }
    scheduleDraw();
  }

  function hello(event) {
    run = JSON.parse(event.data);
    rows = [];
    latest = 0;
    lastBatch = -1;
    missed = 0;
    axis = emptyAxis();
    lines = new Map();
    $("adapter-word").textContent = run.adapters ? "Adapters" : "Adapter";
    $("adapter").textContent = run.adapter;
    $("drive-ids").textContent = run.ids.join(", ");
    $("stale-limit").textContent =
      `${run.staleAfterCycles} cycles (${run.staleAfterCycles * run.cycleMs} ms)`;
    $("window").max = String(run.historyS);
    $("drives").tBodies[0].textContent = "";
    makePlots();
    take(run);
  }

  function ended(event) {
    const reason = JSON.parse(event.data).reason;
    source.close();
    say(`${reason[0].toUpperCase()}${reason.slice(1)}; the page shows the run as it was.`);
    document.body.classList.add("ended");
  }

  // --- the buttons
  function togglePause() {
    const button = $("pause");
    paused = paused ? null : shownRange();
    button.textContent = paused ? "Resume plots" : "Pause plots";
    button.setAttribute("aria-pressed", paused ? "true" : "false");
    $("plots-state").textContent = paused
      ? `Plots paused at ${paused.start.toFixed(1)} to ${paused.end.toFixed(1)} s; the loop runs on.`
      : "";
    scheduleDraw();
  }

  // The rows of the range as `tessel record` writes them; over several
  // adapters, each row's adapter first.
  function csvOf(range) {
    const several = Boolean(run.adapters);
    const out = [several ? BUS_CSV_HEADER : CSV_HEADER];
    for (const row of rows) {
      if (row[TIME] < range.start || row[TIME] > range.end) continue;
      const fields = row.map((value) => (value === null ? "nan" : String(value)));
      fields[STATUS] = "0x" + row[STATUS].toString(16).padStart(4, "0");
      if (several) {
        const name = fields[DRIVE], colon = name.lastIndexOf(":");
        fields[DRIVE] = name.slice(colon + 1);
        fields.unshift(csvField(name.slice(0, colon)));
      }
      out.push(fields.join(","));
    }
    return out.join("\n") + "\n";
  }

  // A CSV field quoted when it holds a comma, a quote or a line break.
  function csvField(text) {
    return /[",\r\n]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
  }

  function saveCsv() {
    if (!run) return;
    const range = shownRange();
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([csvOf(range)], { type: "text/csv" }));
    link.download = `tessel-view-${range.start.toFixed(1)}-${range.end.toFixed(1)}s.csv`;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  $("pause").addEventListener("click", togglePause);
  $("save").addEventListener("click", saveCsv);
  $("window").addEventListener("change", scheduleDraw);
  window.addEventListener("resize", () => {
    for (const plot of plots) plot.setSize({ width: plotWidth(), height: PLOT_HEIGHT });
  });

  source = new EventSource("events");
  source.addEventListener("hello", hello);
  source.addEventListener("batch", (event) => { if (run) take(JSON.parse(event.data)); });
  source.addEventListener("end", ended);
  source.onerror = () => {
    if (source.readyState !== EventSource.CLOSED) say("Connection to the tool lost; trying again.");
  };
  // For the tests and the curious: the page's own view of the run.
  window.tesselView = {
    csvOf: csvOf,
    shownRange: shownRange,
    plottedUntil: () => (plots.length && plots[0].data[0].length
      ? plots[0].data[0][plots[0].data[0].length - 1] : null),
    plottedFrom: () => (plots.length && plots[0].data[0].length ? plots[0].data[0][0] : null),
  };
})();
