// The help pages, in the order the side list shows them. Each is embedded with the interface.
export const TOPICS = [
  { key: 'start', title: '第一步：登录', load: () => import('./HelpStart.vue') },
  { key: 'gb28181', title: '添加国标（GB28181）设备', load: () => import('./HelpGb28181.vue') },
  { key: 'onvif', title: '添加 ONVIF 摄像机', load: () => import('./HelpOnvif.vue') },
  { key: 'pull', title: '添加拉流（RTSP / RTMP）', load: () => import('./HelpPull.vue') },
  { key: 'push', title: '添加 RTMP 推流', load: () => import('./HelpPush.vue') },
  { key: 'live', title: '实时预览', load: () => import('./HelpLive.vue') },
  { key: 'playback', title: '录像回放', load: () => import('./HelpPlayback.vue') },
  { key: 'plans', title: '录像计划', load: () => import('./HelpPlans.vue') },
  { key: 'users', title: '用户与授权', load: () => import('./HelpUsers.vue') },
]
