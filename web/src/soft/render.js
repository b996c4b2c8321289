// Draws decoded pictures on a canvas: I420 planes from the software decoder through WebGL (the
// colour conversion on the graphics side), else converted in script onto a 2D canvas; VideoFrames
// from the browser's own decoder with drawImage.

const VERTEX = `attribute vec2 p; attribute vec2 t; varying vec2 v;
void main() { gl_Position = vec4(p, 0.0, 1.0); v = t; }`
// BT.601, limited range, as cameras send it.
// The planes are uploaded whole (stride wide); cy and cc crop the luma and chroma planes.
const FRAGMENT = `precision mediump float; varying vec2 v; uniform sampler2D y; uniform sampler2D u; uniform sampler2D w;
uniform float cy; uniform float cc;
void main() {
  vec2 l = vec2(v.x * cy, v.y);
  vec2 c = vec2(v.x * cc, v.y);
  float Y = 1.164 * (texture2D(y, l).r - 0.0625);
  float U = texture2D(u, c).r - 0.5;
  float V = texture2D(w, c).r - 0.5;
  gl_FragColor = vec4(Y + 1.596 * V, Y - 0.391 * U - 0.813 * V, Y + 2.018 * U, 1.0);
}`

export function createRenderer(canvas) {
  let gl = null
  let ctx2d = null
  let glState = null

  const size = (w, h) => {
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w
      canvas.height = h
    }
  }

  function setupGl() {
    gl = canvas.getContext('webgl', { preserveDrawingBuffer: true, antialias: false, depth: false })
    if (!gl) return false
    const shader = (type, text) => {
      const s = gl.createShader(type)
      gl.shaderSource(s, text)
      gl.compileShader(s)
      return s
    }
    const prog = gl.createProgram()
    gl.attachShader(prog, shader(gl.VERTEX_SHADER, VERTEX))
    gl.attachShader(prog, shader(gl.FRAGMENT_SHADER, FRAGMENT))
    gl.linkProgram(prog)
    if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) {
      gl = null
      return false
    }
    gl.useProgram(prog)
    const quad = gl.createBuffer()
    gl.bindBuffer(gl.ARRAY_BUFFER, quad)
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 1, -1, -1, 1, 1, 1]), gl.STATIC_DRAW)
    const p = gl.getAttribLocation(prog, 'p')
    gl.enableVertexAttribArray(p)
    gl.vertexAttribPointer(p, 2, gl.FLOAT, false, 0, 0)
    const tex = gl.createBuffer()
    const t = gl.getAttribLocation(prog, 't')
    gl.enableVertexAttribArray(t)
    gl.bindBuffer(gl.ARRAY_BUFFER, tex)
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([0, 1, 1, 1, 0, 0, 1, 0]), gl.STATIC_DRAW)
    gl.vertexAttribPointer(t, 2, gl.FLOAT, false, 0, 0)
    const textures = ['y', 'u', 'w'].map((name, i) => {
      const x = gl.createTexture()
      gl.activeTexture(gl.TEXTURE0 + i)
      gl.bindTexture(gl.TEXTURE_2D, x)
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR)
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR)
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE)
      gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE)
      gl.uniform1i(gl.getUniformLocation(prog, name), i)
      return x
    })
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1)
    glState = { textures, cy: gl.getUniformLocation(prog, 'cy'), cc: gl.getUniformLocation(prog, 'cc') }
    return true
  }

  function drawGl(pic) {
    const { width: w, height: h, strideY, strideUV } = pic
    size(w, h)
    gl.viewport(0, 0, w, h)
    gl.uniform1f(glState.cy, w / strideY)
    gl.uniform1f(glState.cc, (w + 1) / 2 / strideUV)
    const ch = (h + 1) >> 1
    const planes = [[pic.y, strideY, h], [pic.u, strideUV, ch], [pic.v, strideUV, ch]]
    planes.forEach(([data, stride, rows], i) => {
      const n = Math.min(rows, Math.floor(data.byteLength / stride))
      gl.activeTexture(gl.TEXTURE0 + i)
      gl.bindTexture(gl.TEXTURE_2D, glState.textures[i])
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.LUMINANCE, stride, n, 0, gl.LUMINANCE, gl.UNSIGNED_BYTE, new Uint8Array(data, 0, stride * n))
    })
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4)
  }

  let image = null
  function draw2d(pic) {
    const { width: w, height: h, strideY, strideUV } = pic
    size(w, h)
    if (!image || image.width !== w || image.height !== h) image = ctx2d.createImageData(w, h)
    const Y = new Uint8Array(pic.y)
    const U = new Uint8Array(pic.u)
    const V = new Uint8Array(pic.v)
    const out = image.data
    for (let r = 0; r < h; r++) {
      const yRow = r * strideY
      const cRow = (r >> 1) * strideUV
      let o = r * w * 4
      for (let c = 0; c < w; c++) {
        const y = 1.164 * (Y[yRow + c] - 16)
        const u = U[cRow + (c >> 1)] - 128
        const v = V[cRow + (c >> 1)] - 128
        out[o++] = y + 1.596 * v
        out[o++] = y - 0.391 * u - 0.813 * v
        out[o++] = y + 2.018 * u
        out[o++] = 255
      }
    }
    ctx2d.putImageData(image, 0, 0)
  }

  return {
    // An I420 picture {width, height, y, u, v, strideY, strideUV}.
    drawI420(pic) {
      if (!gl && !ctx2d && !setupGl()) ctx2d = canvas.getContext('2d')
      if (gl) drawGl(pic)
      else draw2d(pic)
    },
    drawFrame(frame) {
      if (!ctx2d) ctx2d = canvas.getContext('2d')
      if (!ctx2d) return
      size(frame.displayWidth, frame.displayHeight)
      ctx2d.drawImage(frame, 0, 0)
    },
  }
}
