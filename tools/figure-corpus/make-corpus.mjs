// Makes the figure export corpus (tests/export/library_figures/) with the charting libraries this
// folder pins: run once by hand, `npm ci && node make-corpus.mjs`, and commit the SVG files it
// writes. The tests read the files; they never run node. Each figure is written as the library
// writes it; a figure the program rewrites before drawing gets a reference beside it
// (NAME.reference.svg) that spells the same drawing out by hand: every feDropShadow as the SVG 1.1
// primitives it is defined as, every point's opacity on a group of its own (drawn on a layer, as
// the figure's own would be without the rewrite), a custom property's value written where it is used.
// photo.jpg and icon.png were made with `ffmpeg -f lavfi -i testsrc=size=64x48 -frames:v 1 photo.jpg`
// and `ffmpeg -f lavfi -i testsrc2=size=48x48 -frames:v 1 -pix_fmt rgba icon.png`.
import * as echarts from 'echarts';
import * as vega from 'vega';
import * as vegaLite from 'vega-lite';
import * as d3 from 'd3';
import * as Plot from '@observablehq/plot';
import {JSDOM} from 'jsdom';
import {readFileSync, writeFileSync, mkdirSync} from 'node:fs';

const out = new URL('../../tests/export/library_figures/', import.meta.url);
mkdirSync(out, {recursive: true});
const write = (name, svg) => writeFileSync(new URL(name, out), svg.trim() + '\n');

// A behaviour's rate over sessions, with a phase change after session 10, as the charts show it.
let seed = 7;
const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
const sessions = Array.from({length: 20}, (_, i) => ({session: i + 1, rate: +(i < 10 ? 2 + random() * 2 : 5 + random() * 3).toFixed(2), phase: i < 10 ? 'A' : 'B'}));

// feDropShadow spelled out as the primitives it is defined as, for the reference drawings.
function spelledOut(svg) {
  let n = 0;
  return svg.replace(/<feDropShadow([^>]*?)\/?>(<\/feDropShadow>)?/g, (_, attrs) => {
    const get = (name, fallback) => (attrs.match(new RegExp(`\\s${name}="([^"]*)"`)) || [null, fallback])[1];
    const color = get('flood-color', 'black'), opacity = get('flood-opacity', '1');
    const r = `ref${++n}`;
    return `<feGaussianBlur in="SourceAlpha" stdDeviation="${get('stdDeviation', '2')}"/>` +
      `<feOffset dx="${get('dx', '2')}" dy="${get('dy', '2')}" result="${r}o"/>` +
      `<feFlood flood-color="${color}" flood-opacity="${opacity}"/>` +
      `<feComposite in2="${r}o" operator="in"/>` +
      `<feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge>`;
  });
}

// echarts' server-side SVG: shadowBlur on a series' items becomes a filter holding feDropShadow.
function echartsSvg(option, width = 640, height = 400) {
  const chart = echarts.init(null, null, {renderer: 'svg', ssr: true, width, height});
  chart.setOption({animation: false, ...option});
  const svg = chart.renderToSVGString();
  chart.dispose();
  return svg;
}
const shadow = {shadowBlur: 10, shadowColor: 'rgba(0, 0, 0, 0.4)', shadowOffsetX: 2, shadowOffsetY: 4};
const echartsFigures = {
  echarts_bar_shadow: {xAxis: {type: 'category', data: sessions.map(d => `S${d.session}`)}, yAxis: {type: 'value', name: 'per minute'},
    series: [{type: 'bar', data: sessions.map(d => d.rate), itemStyle: shadow}]},
  echarts_line_shadow: {xAxis: {type: 'category', data: sessions.map(d => d.session)}, yAxis: {type: 'value'},
    series: [{type: 'line', data: sessions.map(d => d.rate), symbolSize: 8, lineStyle: {width: 3, ...shadow}, itemStyle: shadow}]},
  echarts_pie_shadow: {series: [{type: 'pie', radius: '60%', data: [{name: 'on task', value: 61}, {name: 'off task', value: 27}, {name: 'disruptive', value: 12}],
    itemStyle: {shadowBlur: 20, shadowColor: 'rgba(0, 0, 0, 0.5)'}}]},
};
for (const [name, option] of Object.entries(echartsFigures)) {
  const svg = echartsSvg(option);
  write(`${name}.svg`, svg);
  write(`${name}.reference.svg`, spelledOut(svg));
}

// vega-lite's scatter: every point a path with opacity="0.7".
async function vegaLiteSvg(spec) {
  const view = new vega.View(vega.parse(vegaLite.compile(spec).spec), {renderer: 'none'});
  const svg = await view.toSVG();
  view.finalize();
  return svg;
}
const points = Array.from({length: 300}, (_, i) => ({minute: random() * 40, rate: random() * 8, student: `S${i % 6}`}));
const scatter = await vegaLiteSvg({$schema: 'https://vega.github.io/schema/vega-lite/v5.json', width: 520, height: 320,
  data: {values: points}, mark: 'point', encoding: {x: {field: 'minute', type: 'quantitative'}, y: {field: 'rate', type: 'quantitative'}, color: {field: 'student', type: 'nominal'}}});
write('vegalite_scatter_opacity.svg', scatter);
write('vegalite_scatter_opacity.reference.svg', scatter.replace(/<path([^>]*?) opacity="([^"]*)"([^>]*?)\/?>(<\/path>)?/g, '<g opacity="$2"><path$1$3/></g>'));
const filled = await vegaLiteSvg({$schema: 'https://vega.github.io/schema/vega-lite/v5.json', width: 520, height: 320,
  data: {values: points}, mark: {type: 'circle', size: 60}, encoding: {x: {field: 'minute', type: 'quantitative'}, y: {field: 'rate', type: 'quantitative'}, color: {field: 'student', type: 'nominal'}}});
write('vegalite_circles_opacity.svg', filled);
write('vegalite_circles_opacity.reference.svg', filled.replace(/<path([^>]*?) opacity="([^"]*)"([^>]*?)\/?>(<\/path>)?/g, '<g opacity="$2"><path$1$3/></g>'));

// d3 in a jsdom document.
function d3Svg(draw, width = 640, height = 400) {
  const dom = new JSDOM('<!DOCTYPE html><body></body>');
  const svg = d3.select(dom.window.document.body).append('svg').attr('xmlns', 'http://www.w3.org/2000/svg')
    .attr('xmlns:xlink', 'http://www.w3.org/1999/xlink').attr('viewBox', `0 0 ${width} ${height}`);
  draw(svg, width, height, dom.window.document);
  return dom.window.document.body.innerHTML;
}
function barsWithAxes(svg, width, height) {
  const x = d3.scaleBand(sessions.map(d => d.session), [50, width - 20]).padding(0.2);
  const y = d3.scaleLinear([0, 9], [height - 40, 20]);
  svg.append('g').attr('transform', `translate(0,${height - 40})`).call(d3.axisBottom(x));
  svg.append('g').attr('transform', 'translate(50,0)').call(d3.axisLeft(y));
  svg.append('g').attr('fill', 'steelblue').selectAll('rect').data(sessions).join('rect')
    .attr('x', d => x(d.session)).attr('y', d => y(d.rate)).attr('width', x.bandwidth()).attr('height', d => y(0) - y(d.rate));
  return {x, y};
}
// A bar chart whose tooltip group has a drop shadow (blur, offset, merge).
write('d3_bars_tooltip_shadow.svg', d3Svg((svg, width, height) => {
  const filter = svg.append('defs').append('filter').attr('id', 'tooltip-shadow').attr('height', '130%');
  filter.append('feGaussianBlur').attr('in', 'SourceAlpha').attr('stdDeviation', 3);
  filter.append('feOffset').attr('dx', 2).attr('dy', 2).attr('result', 'offsetblur');
  const merge = filter.append('feMerge');
  merge.append('feMergeNode');
  merge.append('feMergeNode').attr('in', 'SourceGraphic');
  const {x, y} = barsWithAxes(svg, width, height);
  const tip = svg.append('g').attr('class', 'tooltip').attr('transform', `translate(${x(12)},${y(sessions[11].rate) - 60})`).attr('filter', 'url(#tooltip-shadow)');
  tip.append('rect').attr('width', 150).attr('height', 44).attr('rx', 4).attr('fill', 'white').attr('stroke', '#999');
  tip.append('text').attr('x', 10).attr('y', 18).attr('font-family', 'TeX Gyre Heros').attr('font-size', 12).text('Session 12');
  tip.append('text').attr('x', 10).attr('y', 34).attr('font-family', 'TeX Gyre Heros').attr('font-size', 12).text(`${sessions[11].rate} per minute`);
}));
// Point symbols drawn through <use>, with a phase line.
write('d3_line_use_symbols.svg', d3Svg((svg, width, height) => {
  const x = d3.scaleLinear([1, 20], [50, width - 20]);
  const y = d3.scaleLinear([0, 9], [height - 40, 20]);
  svg.append('defs').append('path').attr('id', 'point-symbol').attr('d', d3.symbol(d3.symbolTriangle, 64)());
  svg.append('g').attr('transform', `translate(0,${height - 40})`).call(d3.axisBottom(x));
  svg.append('g').attr('transform', 'translate(50,0)').call(d3.axisLeft(y));
  for (const phase of ['A', 'B']) {
    svg.append('path').datum(sessions.filter(d => d.phase === phase)).attr('fill', 'none').attr('stroke', '#333')
      .attr('stroke-width', 1.5).attr('d', d3.line(d => x(d.session), d => y(d.rate)));
  }
  svg.append('line').attr('x1', x(10.5)).attr('x2', x(10.5)).attr('y1', 20).attr('y2', height - 40).attr('stroke', '#000').attr('stroke-dasharray', '4 3');
  svg.append('g').attr('fill', '#d62728').selectAll('use').data(sessions).join('use').attr('href', '#point-symbol')
    .attr('x', d => x(d.session)).attr('y', d => y(d.rate));
}));
// A chart whose page inlines its web font into the figure it exports.
write('d3_bars_font_face.svg', d3Svg((svg, width, height) => {
  svg.append('style').text('@font-face { font-family: "Chart Sans"; src: url(data:font/woff2;base64,d09GMgABAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA) format("woff2"); } text { font-family: "Chart Sans", "TeX Gyre Heros"; }');
  barsWithAxes(svg, width, height);
}));
// A chart with the school's SVG logo, and one with a photo (JPEG) and an icon (PNG), as data: images.
const logo = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 40 40"><circle cx="20" cy="20" r="18" fill="#1f77b4"/><path d="M10 26 L20 10 L30 26 Z" fill="white"/></svg>';
write('d3_bars_svg_logo.svg', d3Svg((svg, width, height) => {
  barsWithAxes(svg, width, height);
  svg.append('image').attr('x', width - 70).attr('y', 10).attr('width', 50).attr('height', 50)
    .attr('href', `data:image/svg+xml;base64,${Buffer.from(logo).toString('base64')}`);
}));
write('d3_bars_raster_images.svg', d3Svg((svg, width, height) => {
  barsWithAxes(svg, width, height);
  svg.append('image').attr('x', width - 150).attr('y', 10).attr('width', 64).attr('height', 48)
    .attr('href', `data:image/jpeg;base64,${readFileSync(new URL('photo.jpg', import.meta.url)).toString('base64')}`);
  svg.append('image').attr('x', width - 70).attr('y', 10).attr('width', 48).attr('height', 48)
    .attr('href', `data:image/png;base64,${readFileSync(new URL('icon.png', import.meta.url)).toString('base64')}`);
}));

// Observable Plot's tip mark: a path with filter="drop-shadow(0 3px 4px rgba(0,0,0,0.2))".
{
  const dom = new JSDOM('<!DOCTYPE html><body></body>');
  const chart = Plot.plot({document: dom.window.document, width: 640, height: 400, marks: [
    Plot.ruleY([0]), Plot.lineY(sessions, {x: 'session', y: 'rate', stroke: 'phase'}), Plot.dot(sessions, {x: 'session', y: 'rate', fill: 'phase'}),
    Plot.tip([sessions[11]], {x: 'session', y: 'rate', title: d => `Session ${d.session}: ${d.rate} per minute`})]});
  chart.setAttribute('xmlns', 'http://www.w3.org/2000/svg');
  // jsdom lays out no text, so Plot leaves the tip hidden and without its outline; a browser shows
  // it with the outline sized to its text: written here as Plot draws a tip anchored below its point.
  const tip = chart.querySelector('g[aria-label="tip"]');
  tip.removeAttribute('visibility');
  tip.querySelector('path').setAttribute('d', 'M0,0l-6,6h-86v40h184v-40h-86z');
  tip.querySelector('text').setAttribute('transform', 'translate(-84,14)');
  const svg = chart.outerHTML;
  write('plot_line_tip.svg', svg);
  // The tip's box is filled with the page's background through var(--plot-background): white.
  write('plot_line_tip.reference.svg', svg.replace('fill="var(--plot-background)"', 'fill="white"'));
}
console.log('written to', out.pathname);
