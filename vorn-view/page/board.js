(function () {
'use strict';
const D = JSON.parse(document.getElementById('data').textContent);
function buffer(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes.buffer;
}
const u8 = (t) => new Uint8Array(buffer(t));
const u16 = (t) => new Uint16Array(buffer(t));
const u32 = (t) => new Uint32Array(buffer(t));
const f64 = (t) => new Float64Array(buffer(t));

const N = D.tiles;
const physical = u16(D.physical);
const phaseKind = u8(D.phaseKind), phaseStart = f64(D.phaseStart), phaseCycles = f64(D.phaseCycles);
const phaseOp = f64(D.phaseOp);
const firstCommand = u32(D.firstCommand), commandTile = u16(D.commandTile), commandKind = u32(D.commandKind);
const kindCycles = f64(D.kindCycles);
const firstGroup = u32(D.firstGroup), groupSource = u16(D.groupSource), groupTensor = f64(D.groupTensor);
const groupBytes = f64(D.groupBytes), firstDestination = u32(D.firstDestination), destinations = u16(D.destinations);
const phases = phaseKind.length;

const number = (v) => Math.round(v).toLocaleString('en-US');
function bytesText(v) {
  if (v < 1024) return number(v) + ' B';
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let u = -1;
  do { v /= 1024; u++; } while (v >= 1024 && u < units.length - 1);
  return v.toFixed(2) + ' ' + units[u];
}
const metrics = [
  { key: 'sram', label: 'peak SRAM (' + D.sramSource + ')', short: 'peak SRAM', values: f64(D.sram), format: bytesText },
  { key: 'sent', label: 'bytes sent (a multicast counts once)', short: 'bytes sent', values: f64(D.sent), format: bytesText },
  { key: 'received', label: 'bytes received', short: 'bytes received', values: f64(D.received), format: bytesText },
  { key: 'commands', label: 'kernel commands', short: 'kernel commands', values: f64(D.commands), format: number },
  { key: 'busy', label: 'estimated busy cycles', short: 'busy cycles', values: f64(D.busy), format: number },
];

// Board geometry: physical rows down, places in a row (raw column x 4 + lane
// bits) across, with a gap between raw columns and a wider one between halves.
const rows = D.boardRows, places = D.boardPlaces;
const CW = 13, CH = 20, LEFT = 30, TOP = 18, COLUMN_GAP = 3, HALF_GAP = 10;
const placeX = new Float64Array(places), rowY = new Float64Array(rows);
for (let p = 0; p < places; p++) placeX[p] = LEFT + p * CW + Math.floor(p / 4) * COLUMN_GAP + (p >= places / 2 ? HALF_GAP : 0);
for (let r = 0; r < rows; r++) rowY[r] = TOP + r * CH;
const boardWidth = Math.ceil(placeX[places - 1] + CW + 6), boardHeight = Math.ceil(rowY[rows - 1] + CH + 6);
const tileX = new Float64Array(N), tileY = new Float64Array(N);
const tileAt = new Int32Array(rows * places).fill(-1);
for (let t = 0; t < N; t++) {
  const row = physical[t] >> 6, place = physical[t] & 63;
  tileX[t] = placeX[place]; tileY[t] = rowY[row];
  tileAt[row * places + place] = t;
}

function setupCanvas(canvas, width, height) {
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(width * ratio); canvas.height = Math.round(height * ratio);
  canvas.style.width = width + 'px'; canvas.style.height = height + 'px';
  const context = canvas.getContext('2d');
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  return context;
}
const board = document.getElementById('board');
const ctx = setupCanvas(board, boardWidth, boardHeight);
const baseCanvas = document.createElement('canvas');
const baseCtx = setupCanvas(baseCanvas, boardWidth, boardHeight);

// Colour scale (viridis stops); zero is its own pale grey.
const stops = [[68, 1, 84], [59, 82, 139], [33, 145, 140], [94, 201, 98], [253, 231, 37]];
function scaleColour(f) {
  f = Math.min(1, Math.max(0, f)) * (stops.length - 1);
  const i = Math.min(stops.length - 2, Math.floor(f)), w = f - i;
  const c = stops[i].map((v, k) => Math.round(v + (stops[i + 1][k] - v) * w));
  return 'rgb(' + c.join(',') + ')';
}
const kernelPalette = ['#ffffff', '#ff922b', '#f06595', '#74c0fc', '#b2f2bb', '#ffd43b', '#e599f7', '#63e6be'];
const operations = [];
const kindOperation = new Uint32Array(D.kinds.length);
D.kinds.forEach((kind, i) => {
  const op = kind.split(' ')[0];
  let k = operations.indexOf(op);
  if (k < 0) { k = operations.length; operations.push(op); }
  kindOperation[i] = k;
});
document.getElementById('kernels').innerHTML = '<h2 style="margin-top:14px">Kernels (inner mark)</h2>' +
  operations.map((op, k) => '<div class="key"><span class="swatch" style="background:' +
    kernelPalette[k % kernelPalette.length] + ';border:1px solid #555"></span>' + op.replace(/</g, '&lt;') + '</div>').join('');

let metric = metrics[0];
let drawnCells = 0;
function drawBase() {
  baseCtx.fillStyle = '#f7f7f5'; baseCtx.fillRect(0, 0, boardWidth, boardHeight);
  baseCtx.fillStyle = '#666'; baseCtx.font = '10px sans-serif'; baseCtx.textAlign = 'right';
  for (let r = 0; r < rows; r++) baseCtx.fillText(String(r), LEFT - 5, rowY[r] + CH / 2 + 3);
  baseCtx.textAlign = 'center';
  for (let c = 0; c * 4 < places; c++) baseCtx.fillText(String(c), placeX[c * 4] + 2 * CW, TOP - 6);
  // Board places without a tile of the plan: a faint outline.
  baseCtx.strokeStyle = '#dcdcd6';
  for (let r = 0; r < rows; r++) for (let p = 0; p < places; p++) {
    if (tileAt[r * places + p] < 0) baseCtx.strokeRect(placeX[p] + 1.5, rowY[r] + 1.5, CW - 3, CH - 3);
  }
  const values = metric.values;
  let max = 0;
  for (let t = 0; t < N; t++) max = Math.max(max, values[t]);
  drawnCells = 0;
  for (let t = 0; t < N; t++) {
    baseCtx.fillStyle = values[t] > 0 ? scaleColour(max > 0 ? values[t] / max : 0) : '#e2e2de';
    baseCtx.fillRect(tileX[t] + 1, tileY[t] + 1, CW - 2, CH - 2);
    drawnCells++;
  }
  document.getElementById('legend-title').textContent = metric.label;
  document.getElementById('scale-min').textContent = metric.format(0);
  document.getElementById('scale-max').textContent = metric.format(max);
  const scale = document.getElementById('scale').getContext('2d');
  for (let x = 0; x < 220; x++) { scale.fillStyle = scaleColour(x / 219); scale.fillRect(x, 0, 1, 14); }
}

let phase = 0;
const role = new Uint8Array(N);  // per tile in the phase shown: 1 compute, 2 send, 4 receive
const innerKind = new Int32Array(N);
function drawPhase() {
  ctx.drawImage(baseCanvas, 0, 0, boardWidth, boardHeight);
  role.fill(0);
  innerKind.fill(-1);
  if (phases === 0) return;
  if (phaseKind[phase] === 0) {
    for (let c = firstCommand[phase]; c < firstCommand[phase + 1]; c++) {
      role[commandTile[c]] |= 1;
      if (innerKind[commandTile[c]] < 0) innerKind[commandTile[c]] = kindOperation[commandKind[c]];
    }
  } else {
    for (let g = firstGroup[phase]; g < firstGroup[phase + 1]; g++) {
      role[groupSource[g]] |= 2;
      for (let d = firstDestination[g]; d < firstDestination[g + 1]; d++) role[destinations[d]] |= 4;
    }
  }
  ctx.fillStyle = 'rgba(247,247,245,0.72)';
  for (let t = 0; t < N; t++) if (role[t] === 0) ctx.fillRect(tileX[t] + 1, tileY[t] + 1, CW - 2, CH - 2);
  ctx.lineWidth = 2;
  const outline = [null, '#111', '#e4572e', '#e4572e', '#1c7ed6', '#1c7ed6', '#9c36b5', '#9c36b5'];
  for (let t = 0; t < N; t++) {
    if (role[t] === 0) continue;
    ctx.strokeStyle = outline[role[t] & 6 ? role[t] & 6 : 1];
    ctx.strokeRect(tileX[t] + 1, tileY[t] + 1, CW - 2, CH - 2);
    if (innerKind[t] >= 0) {
      ctx.fillStyle = kernelPalette[innerKind[t] % kernelPalette.length];
      ctx.fillRect(tileX[t] + CW / 2 - 2, tileY[t] + CH / 2 - 2, 4, 4);
    }
  }
  if (phaseKind[phase] === 1) {
    const lines = firstDestination[firstGroup[phase + 1]] - firstDestination[firstGroup[phase]];
    ctx.lineWidth = 1;
    ctx.strokeStyle = lines > 600 ? 'rgba(20,20,20,0.12)' : 'rgba(20,20,20,0.6)';
    ctx.beginPath();
    for (let g = firstGroup[phase]; g < firstGroup[phase + 1]; g++) {
      const sx = tileX[groupSource[g]] + CW / 2, sy = tileY[groupSource[g]] + CH / 2;
      for (let d = firstDestination[g]; d < firstDestination[g + 1]; d++) {
        // A curve bowed to the left of its direction, so that transfers
        // along one column and opposite transfers stay apart.
        const dx = tileX[destinations[d]] + CW / 2, dy = tileY[destinations[d]] + CH / 2;
        ctx.moveTo(sx, sy);
        ctx.quadraticCurveTo((sx + dx) / 2 + (dy - sy) * 0.25, (sy + dy) / 2 - (dx - sx) * 0.25, dx, dy);
      }
    }
    ctx.stroke();
    ctx.fillStyle = '#e4572e';
    for (let g = firstGroup[phase]; g < firstGroup[phase + 1]; g++) {
      ctx.beginPath();
      ctx.arc(tileX[groupSource[g]] + CW / 2, tileY[groupSource[g]] + CH / 2, 2.5, 0, 2 * Math.PI);
      ctx.fill();
    }
  }
}

function phaseText(p) {
  if (phases === 0) return 'the schedule has no phases';
  const head = 'phase ' + p + ' of ' + phases + ': ';
  const clock = ', cycles ' + number(phaseStart[p]) + ' to ' + number(phaseStart[p] + phaseCycles[p]) +
    ' (' + number(phaseCycles[p]) + ')';
  if (phaseKind[p] === 0) {
    const commands = firstCommand[p + 1] - firstCommand[p];
    let tiles = 0;
    for (let t = 0; t < N; t++) if (role[t] & 1) tiles++;
    return head + 'compute, op ' + phaseOp[p] + ', ' + number(commands) + ' commands on ' + number(tiles) + ' tiles' + clock;
  }
  const groups = firstGroup[p + 1] - firstGroup[p];
  const lines = firstDestination[firstGroup[p + 1]] - firstDestination[firstGroup[p]];
  return head + 'exchange, ' + number(groups) + ' groups to ' + number(lines) + ' receivers' + clock;
}

// Strip chart: one bar per phase, its exchange cycles; compute phases are
// grey ticks. A click or drag moves to that phase.
const strip = document.getElementById('strip');
const STRIP_HEIGHT = 70;
const stripCtx = setupCanvas(strip, boardWidth, STRIP_HEIGHT);
const stripBase = document.createElement('canvas');
const stripBaseCtx = setupCanvas(stripBase, boardWidth, STRIP_HEIGHT);
const barX = (p) => LEFT + (boardWidth - LEFT - 6) * p / Math.max(1, phases);
function drawStripBase() {
  let max = 0;
  for (let p = 0; p < phases; p++) if (phaseKind[p] === 1) max = Math.max(max, phaseCycles[p]);
  stripBaseCtx.fillStyle = '#fff'; stripBaseCtx.fillRect(LEFT, 0, boardWidth - LEFT - 6, STRIP_HEIGHT);
  const width = Math.max(1, barX(1) - barX(0) - (phases < 200 ? 1 : 0));
  for (let p = 0; p < phases; p++) {
    if (phaseKind[p] === 1) {
      const h = max > 0 ? (STRIP_HEIGHT - 4) * phaseCycles[p] / max : 0;
      stripBaseCtx.fillStyle = '#1c7ed6';
      stripBaseCtx.fillRect(barX(p), STRIP_HEIGHT - h, width, h);
    } else {
      stripBaseCtx.fillStyle = '#c8c8c0';
      stripBaseCtx.fillRect(barX(p), STRIP_HEIGHT - 3, width, 3);
    }
  }
  document.getElementById('strip-caption').textContent = 'Exchange cycles of every phase (tallest ' + number(max) +
    '; grey ticks: compute phases). Click to move to a phase.';
}
function drawStrip() {
  stripCtx.drawImage(stripBase, 0, 0, boardWidth, STRIP_HEIGHT);
  if (phases === 0) return;
  stripCtx.fillStyle = '#e4572e';
  stripCtx.fillRect(barX(phase) + Math.max(1, barX(1) - barX(0)) / 2 - 1, 0, 2, STRIP_HEIGHT);
}

const slider = document.getElementById('phase');
slider.max = String(Math.max(0, phases - 1));
const label = document.getElementById('phase-label');
function show(p) {
  phase = Math.max(0, Math.min(phases - 1, p | 0));
  if (phases === 0) phase = 0;
  slider.value = String(phase);
  drawPhase();
  drawStrip();
  label.textContent = phaseText(phase);
}
slider.addEventListener('input', () => show(Number(slider.value)));
document.getElementById('prev').addEventListener('click', () => show(phase - 1));
document.getElementById('next').addEventListener('click', () => show(phase + 1));
document.addEventListener('keydown', (e) => {
  if (e.target.tagName === 'SELECT') return;
  if (e.key === 'ArrowLeft') { show(phase - 1); e.preventDefault(); }
  if (e.key === 'ArrowRight') { show(phase + 1); e.preventDefault(); }
});
function stripPick(e) {
  const x = e.offsetX;
  show(Math.floor((x - LEFT) / Math.max(1e-9, barX(1) - barX(0))));
}
strip.addEventListener('mousedown', (e) => { stripPick(e); });
strip.addEventListener('mousemove', (e) => { if (e.buttons & 1) stripPick(e); });

const select = document.getElementById('metric');
metrics.forEach((m, i) => { const o = document.createElement('option'); o.value = String(i); o.textContent = m.short; select.appendChild(o); });
select.addEventListener('change', () => { metric = metrics[Number(select.value)]; drawBase(); drawPhase(); });

// Hover: the tile's numbers and what it does in the phase shown.
const tip = document.getElementById('tip');
function stepText(t) {
  if (phases === 0) return '';
  const lines = [];
  if (phaseKind[phase] === 0) {
    for (let c = firstCommand[phase]; c < firstCommand[phase + 1]; c++) {
      if (commandTile[c] === t) lines.push('runs ' + D.kinds[commandKind[c]] + ', ' + number(kindCycles[commandKind[c]]) + ' cycles');
    }
  } else {
    for (let g = firstGroup[phase]; g < firstGroup[phase + 1]; g++) {
      const count = firstDestination[g + 1] - firstDestination[g];
      if (groupSource[g] === t) lines.push('sends tensor ' + groupTensor[g] + ', ' + bytesText(groupBytes[g]) + ' to ' + count + (count === 1 ? ' tile' : ' tiles'));
      for (let d = firstDestination[g]; d < firstDestination[g + 1]; d++) {
        if (destinations[d] === t) lines.push('receives tensor ' + groupTensor[g] + ', ' + bytesText(groupBytes[g]) + ' from tile ' + groupSource[g]);
      }
    }
  }
  if (lines.length === 0) lines.push('takes no part');
  const shown = lines.slice(0, 8);
  if (lines.length > 8) shown.push('... and ' + (lines.length - 8) + ' more');
  return '\nphase ' + phase + ':\n  ' + shown.join('\n  ');
}
board.addEventListener('mousemove', (e) => {
  const x = e.offsetX, y = e.offsetY;
  const row = Math.floor((y - TOP) / CH);
  let place = -1;
  for (let p = 0; p < places; p++) if (x >= placeX[p] && x < placeX[p] + CW) place = p;
  const t = row >= 0 && row < rows && place >= 0 ? tileAt[row * places + place] : -1;
  if (t < 0) { tip.style.display = 'none'; return; }
  let text = 'tile ' + t + '  (row ' + row + ', column ' + (place >> 2) + ', physical ' + physical[t] + ')';
  for (const m of metrics) text += '\n' + (m.short + ':').padEnd(17) + m.format(m.values[t]);
  tip.textContent = text + stepText(t);
  tip.style.display = 'block';
  tip.style.left = Math.min(x + 14, boardWidth - 40) + 'px';
  tip.style.top = (y + 14) + 'px';
});
board.addEventListener('mouseleave', () => { tip.style.display = 'none'; });

document.getElementById('title').textContent = 'vornc board view: ' + D.title;
document.getElementById('subtitle').textContent = N + ' tiles of the ' + rows + ' x ' + places +
  ' board, ' + phases + ' phases, ' + number(D.totalCycles) + ' estimated cycles (cost model: ' + D.cost + ')';
// The fragment may choose what is shown first: #phase=N&colour=busy.
const wanted = new URLSearchParams(location.hash.slice(1));
const wantedMetric = metrics.findIndex((m) => m.key === wanted.get('colour'));
if (wantedMetric >= 0) { metric = metrics[wantedMetric]; select.value = String(wantedMetric); }
drawBase();
drawStripBase();
show(Number(wanted.get('phase')) || 0);

// #selftest: checks the page in place and writes the outcome into #selftest.
function selftest() {
  const failures = [];
  if (drawnCells !== N) failures.push('drew ' + drawnCells + ' cells for ' + N + ' tiles');
  const signature = () => {
    const pixels = ctx.getImageData(0, 0, board.width, board.height).data;
    let h = 0;
    for (let i = 0; i < pixels.length; i += 4) h = (Math.imul(h, 31) + pixels[i] + pixels[i + 1] * 7 + pixels[i + 2] * 13) | 0;
    return h;
  };
  show(0);
  const first = signature();
  let changedAt = -1;
  const next = document.getElementById('next');
  for (let step = 1; step < phases && changedAt < 0; step++) {
    next.click();
    if (phase !== step) { failures.push('the next button moved to phase ' + phase + ', not ' + step); break; }
    if (signature() !== first) changedAt = phase;
  }
  // How long drawing a phase takes (reported, not judged).
  const began = performance.now();
  const drawn = Math.min(phases, 50);
  for (let p = 0; p < drawn; p++) show(p);
  const msPerPhase = drawn > 0 ? (performance.now() - began) / drawn : 0;
  if (phases > 1 && changedAt < 0) failures.push('no other phase changes the drawing');
  slider.value = '0';
  slider.dispatchEvent(new Event('input'));
  if (phase !== 0 || signature() !== first) failures.push('the slider does not bring phase 0 back');
  for (let i = 0; i < metrics.length; i++) { select.value = String(i); select.dispatchEvent(new Event('change')); }
  if (drawnCells !== N) failures.push('after a colour change, drew ' + drawnCells + ' cells');
  select.value = '0'; select.dispatchEvent(new Event('change'));
  // Hovering the last tile names it and its step in the phase shown.
  if (N > 0) {
    const box = board.getBoundingClientRect();
    board.dispatchEvent(new MouseEvent('mousemove', { bubbles: true, clientX: box.left + tileX[N - 1] + CW / 2,
                                                      clientY: box.top + tileY[N - 1] + CH / 2 }));
    if (!tip.textContent.startsWith('tile ' + (N - 1) + ' ') || !tip.textContent.includes('phase ' + phase + ':')) {
      failures.push('hovering tile ' + (N - 1) + ' shows: ' + tip.textContent.split('\n')[0]);
    }
    board.dispatchEvent(new MouseEvent('mouseleave'));
  }
  if (window.viewErrors.length) failures.push('script errors: ' + window.viewErrors.join(' | '));
  document.getElementById('selftest').textContent = failures.length === 0
    ? 'SELFTEST PASS cells=' + drawnCells + ' tiles=' + N + ' phases=' + phases + ' changed-at-phase=' + changedAt + ' ms-per-phase=' + msPerPhase.toFixed(2)
    : 'SELFTEST FAIL ' + failures.join('; ');
}
if (location.hash === '#selftest') selftest();
})();
