// player.html?live_url=<address>: the address played full-window.
import { STAGE_CSS, addStyle, mountStage } from './stage.js'

addStyle(STAGE_CSS + '#player { height: 100%; }')
mountStage(document.getElementById('player'), new URLSearchParams(window.location.search).get('live_url'))
