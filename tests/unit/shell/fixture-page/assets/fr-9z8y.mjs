export default ["fr"];
