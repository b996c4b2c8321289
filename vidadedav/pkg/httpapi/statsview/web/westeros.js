// A muted chart theme for the runtime chart page, registered as "westeros".
(function (root) {
  var echarts = root.echarts;
  if (!echarts) return;
  var colors = ['#516b91', '#59c4e6', '#edafda', '#93b7e3', '#a5e7f0', '#cbb0e3'];
  var axis = {
    axisLine: {show: true, lineStyle: {color: '#cccccc'}},
    axisTick: {show: false},
    axisLabel: {show: true, color: '#999999'},
    splitLine: {show: true, lineStyle: {color: ['#eeeeee']}}
  };
  echarts.registerTheme('westeros', {
    color: colors,
    backgroundColor: 'rgba(0,0,0,0)',
    textStyle: {},
    title: {textStyle: {color: '#516b91'}, subtextStyle: {color: '#93b7e3'}},
    line: {itemStyle: {borderWidth: 2}, lineStyle: {width: 2}, symbolSize: 6, symbol: 'emptyCircle', smooth: true},
    categoryAxis: axis,
    valueAxis: axis,
    legend: {textStyle: {color: '#999999'}},
    tooltip: {axisPointer: {lineStyle: {color: '#cccccc', width: 1}, crossStyle: {color: '#cccccc', width: 1}}}
  });
})(this);
