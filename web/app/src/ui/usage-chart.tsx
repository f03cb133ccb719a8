// Memory, CPU and disk use over time, as one line chart of percentages; the time axis reads
// hours:minutes:seconds of the browser's clock.
import { useEffect, useRef } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { clockTime } from '../lib/format';
import { useStore } from '../lib/store';
import { theme } from '../lib/theme';

export interface UsageSample {
  time: number; // seconds since the epoch
  /** Percentages; null marks a pause in the samples, which the chart leaves as a gap. */
  memory: number | null;
  cpu: number | null;
  disk: number | null;
}

const clock = (seconds: number) => clockTime(new Date(seconds * 1000));
/** Ticks on whole seconds and round minutes: a label never repeats the one before it. */
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600];

const SERIES: Array<{ key: keyof UsageSample; label: string; colour: string }> = [
  { key: 'memory', label: 'Memory %', colour: '--chart-1' },
  { key: 'cpu', label: 'CPU %', colour: '--chart-2' },
  { key: 'disk', label: 'Disk %', colour: '--chart-3' },
];

function cssVar(name: string) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || '#888';
}

export function UsageChart({ samples }: { samples: UsageSample[] }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const currentTheme = useStore(theme);

  const data = (): uPlot.AlignedData => [
    samples.map((s) => s.time),
    ...SERIES.map((s) => samples.map((x) => x[s.key] as number | null)),
  ];

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const axis = { stroke: cssVar('--muted'), grid: { stroke: cssVar('--border'), width: 1 }, ticks: { stroke: cssVar('--border') } };
    const chart = new uPlot(
      {
        width: Math.max(el.clientWidth, 200),
        height: 220,
        scales: { y: { range: [0, 100] } },
        axes: [
          // Room for "14:05:09" under every tick.
          { ...axis, space: 80, incrs: TIME_STEPS, values: (_u, ticks) => ticks.map(clock) },
          { ...axis, values: (_u, ticks) => ticks.map((t) => `${t}%`) },
        ],
        series: [{ label: 'Time', value: (_u: uPlot, v: number | null) => (v == null ? '—' : clock(v)) }, ...SERIES.map((s) => ({ label: s.label, stroke: cssVar(s.colour), width: 2, value: (_u: uPlot, v: number | null) => (v == null ? '—' : `${v.toFixed(1)}%`) }))],
        legend: { live: true },
      },
      data(),
      el,
    );
    plot.current = chart;
    const resize = new ResizeObserver(() => chart.setSize({ width: Math.max(el.clientWidth, 200), height: 220 }));
    resize.observe(el);
    return () => {
      resize.disconnect();
      chart.destroy();
      plot.current = null;
    };
    // Colours are read from the theme's variables: a new theme draws a new chart.
  }, [currentTheme]);

  useEffect(() => {
    plot.current?.setData(data());
  }, [samples]);

  return <div class="usage-chart" ref={box} data-testid="usage-chart" />;
}
